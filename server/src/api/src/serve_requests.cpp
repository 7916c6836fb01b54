#include "harborvale/server_api/serve_requests.hpp"

#include <chrono>
#include <exception>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "harborvale/base/channel.hpp"
#include "harborvale/base/fault.hpp"
#include "harborvale/passwords/password_queue.hpp"
#include "harborvale/passwords/password_pool.hpp"
#include "harborvale/passwords/verified_passwords.hpp"
#include "harborvale/server_api/responses.hpp"

namespace harborvale::server_api {
namespace {

// A waiting request holds its HTTP connection, so room to wait for every
// connection means room never refuses a client that holds none.
static_assert(passwords::kMaxPasswordJobs >= http::kMaxHttpConnections);

// How often the thread that takes requests from the server looks whether
// serving has ended.
constexpr std::chrono::milliseconds kPullWake{100};

struct PasswordDone {
  std::uint64_t job;
  passwords::PasswordOutcome outcome;
};
struct NoMoreRequests {};
// A fault on the puller or a password worker: serving ends with it, since
// the requests that thread had would otherwise wait for good.
struct Fault {
  std::exception_ptr fault;
};
// What wakes the serving loop: a new request, a password outcome, a fault,
// or the end.
using Event = std::variant<http::Request, PasswordDone, NoMoreRequests, Fault>;

struct Waiting {
  http::Request request;
  passwords::PasswordWork passwords;
};

class Serving {
 public:
  Serving(Services& services, base::Sender<Event> events)
      : services_(services),
        pool_(services.passwords,
              [events](std::uint64_t job, passwords::PasswordOutcome outcome) mutable {
                (void)events.send(PasswordDone{job, std::move(outcome)});
              },
              [events](std::exception_ptr fault) mutable { (void)events.send(Fault{std::move(fault)}); },
              passwords::kPasswordWorkers) {}

  // A new request from the server.
  void take(http::Request request) { handle(std::move(request), passwords::PasswordWork::deferred(&verified_)); }

  // Routes the request; one that needs a password outcome waits for it
  // while other requests go on.
  void handle(http::Request request, passwords::PasswordWork passwords) {
    auto answer = route_request(request, services_, passwords);
    if (passwords.missing()) {
      wait_for_password(std::move(request), std::move(passwords));
      return;
    }
    // Written by the connection while the next request is handled; a failure
    // is reported through the server's send-failure callback.
    (void)request.respond(std::move(answer));
  }

  void finish(PasswordDone done) {
    queue_.finish(done.job);
    auto waiting = waiting_.extract(done.job);
    if (!waiting.empty()) {
      Waiting& job = waiting.mapped();
      auto task = *job.passwords.missing();
      job.passwords.provide(std::move(task), std::move(done.outcome));
      handle(std::move(job.request), std::move(job.passwords));
    }
    start_runs();
  }

 private:
  void wait_for_password(http::Request request, passwords::PasswordWork passwords) {
    auto admitted =
        queue_.add(request.client_address(), passwords.proven_node(), passwords.rounds(), passwords.target());
    if (!admitted) {
      // The address's own rate is its doing, and a target's rate others'
      // (429, for as long as it lasts); no room is the server's state, over
      // in a moment (503).
      const auto& refused = admitted.error();
      using Kind = passwords::PasswordTarget::Kind;
      if (refused.target_busy) {
        (void)request.respond(too_many_requests(*refused.target_busy == Kind::Account
                                                    ? "too many password requests for this account"
                                                    : "too many password requests for this node",
                                                *refused.too_fast));
      } else {
        (void)request.respond(refused.too_fast ? too_many_password_requests(*refused.too_fast)
                                               : server_busy(passwords::kBusyRetryAfter));
      }
      return;
    }
    if (admitted->displaced) {
      auto displaced = waiting_.extract(*admitted->displaced);
      (void)displaced.mapped().request.respond(server_busy(passwords::kBusyRetryAfter));
    }
    waiting_.emplace(admitted->number, Waiting{std::move(request), std::move(passwords)});
    start_runs();
  }

  // Hands the pool the next jobs in turn, one per free worker. What a
  // request was checked for before it waited is checked again first: a
  // guess limit reached, a node gone offline or a hash another heartbeat
  // made meanwhile answers it without a run, and its run is given back. A
  // request whose client has gone gets no run and no answer.
  void start_runs() {
    while (const auto number = queue_.start_next()) {
      auto job = waiting_.find(*number);
      if (job->second.request.client_gone()) {
        queue_.give_back(*number);
        waiting_.erase(job);
        continue;
      }
      job->second.passwords.again();
      auto answer = route_request(job->second.request, services_, job->second.passwords);
      if (const auto& task = job->second.passwords.missing()) {
        pool_.submit(*number, *task);
        continue;
      }
      queue_.give_back(*number);
      (void)job->second.request.respond(std::move(answer));
      waiting_.erase(job);
    }
  }

  Services& services_;
  // Right passwords recently verified: checked again without a run.
  passwords::VerifiedPasswords verified_;
  passwords::PasswordQueue queue_;
  std::unordered_map<std::uint64_t, Waiting> waiting_;
  // Destroyed first: its workers stop before the requests they work for are
  // dropped.
  passwords::PasswordPool pool_;
};

}  // namespace

void serve_requests(const RequestSource& next_request, Services& services) {
  auto channel = base::make_channel<Event>();
  base::Sender<Event>& events = channel.first;
  base::Receiver<Event>& inbox = channel.second;
  // Requests reach this thread through the same queue as password outcomes,
  // so that it sleeps until either comes. Stopped and joined however serving
  // ends, a fault included.
  std::jthread puller([&next_request, events](std::stop_token stop) mutable {
    base::set_current_thread_name("hv-http-pull");
    try {
      while (!stop.stop_requested()) {
        auto request = next_request(kPullWake);
        if (request) {
          if (!events.send(std::move(*request))) return;
        } else if (request.error() == base::RecvError::Disconnected) {
          (void)events.send(NoMoreRequests{});
          return;
        }
      }
    } catch (...) {
      (void)events.send(Fault{std::current_exception()});
    }
  });
  Serving serving(services, events);
  for (;;) {
    auto event = inbox.recv();
    if (!event || std::holds_alternative<NoMoreRequests>(*event)) break;
    if (auto* request = std::get_if<http::Request>(&*event)) {
      serving.take(std::move(*request));
    } else if (auto* fault = std::get_if<Fault>(&*event)) {
      std::rethrow_exception(fault->fault);
    } else {
      serving.finish(std::get<PasswordDone>(std::move(*event)));
    }
  }
}

void serve_requests(http::HttpServer& server, Services& services) {
  serve_requests([&server](std::chrono::milliseconds wait) { return server.next_request_for(wait); }, services);
}

}  // namespace harborvale::server_api
