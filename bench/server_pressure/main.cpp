// What abusive clients do to everyone else's answers: GET /health latency and
// an ordinary node heartbeat, first with no load (the anchor), then under
// each of these in turn:
//   - 64 connections register an account each and log in with it, each from a
//     loopback network of its own (127.0.10.1 onwards), as many clients would;
//   - 40 connections from 127.0.0.1 each announce a 1 MiB body and send it at
//     one byte per second;
//   - 12 addresses (127.0.0.100 onwards) with 8 keep-alive connections each
//     log in to their own account and connect to their own protected node in
//     a loop, while 8 honest users (127.0.0.120 onwards) each log in and
//     connect to the heartbeat node every 5 s (their success rate is
//     reported);
//   - 8 addresses (127.0.0.130 onwards) with 4 connections each announce
//     1 MiB bodies and send 5 KiB a second, just above the server's minimum
//     rate;
//   - one address (127.0.0.140) keeps 2,100 connections open, each sending
//     one byte of its head every 3 s.
// Attackers reconnect whenever the server drops them. Run by
// scripts/bench-server-pressure against a running server.
//
//   - 240 addresses (127.0.60.1 onwards) loop logins; 64 addresses
//     (127.0.70.1 onwards) send 10 logins at once every 40 s; 160 /64s of the
//     /48 given as the third argument (one address each, ":{n}::2", already
//     on lo) loop logins; during each, 8 honest people (127.0.150.1 onwards,
//     a fresh /24 per storm) log in and connect every 5 s, and their success
//     rate and slowest answer are reported.
//
//   - 256 addresses (127.0.80.1 onwards), then 64 /48s (four /64s each, under
//     the fourth argument), each hold their crowded share of connections
//     with 1 MiB bodies sent at 5 KiB/s, then with heads sent a byte every
//     3 s, while 8 honest people (127.0.170.1 onwards, a fresh /24 per row)
//     log in and connect every 5 s.
//
//   - storms of many addresses that each ask only now and then (see
//     starving_storms), 20 s each; with SERVER_PRESSURE_ONLY_STARVING set,
//     only these run, after the no-load figures.
//
//   server_pressure PORT [SECONDS_PER_PHASE [SLASH48_PREFIX [SLASH32_PREFIX]]]

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::uint64_t kNodeId = 424242;
constexpr const char* kNodeSecret = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
constexpr auto kHeartbeatLimit = 1s;

// A blocking TCP connection with a small HTTP/1.1 client on it.
class Connection {
 public:
  // From an IPv4 source to 127.0.0.1, from an IPv6 one to ::1.
  Connection(const std::string& source, std::uint16_t port, std::chrono::seconds timeout) {
    in6_addr v6{};
    const bool is_v6 = inet_pton(AF_INET6, source.c_str(), &v6) == 1;
    fd_ = ::socket(is_v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval limit{static_cast<time_t>(timeout.count()), 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (is_v6) {
      sockaddr_in6 local{};
      local.sin6_family = AF_INET6;
      local.sin6_addr = v6;
      ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      sockaddr_in6 peer{};
      peer.sin6_family = AF_INET6;
      peer.sin6_port = htons(port);
      peer.sin6_addr = in6addr_loopback;
      ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
      return;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &peer.sin_addr);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
  }
  ~Connection() { ::close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ok() const { return ok_; }

  // True once the server answered or closed; a trickling attacker expects neither.
  bool heard_from_server() const {
    pollfd watched{fd_, POLLIN, 0};
    return ::poll(&watched, 1, 0) > 0;
  }

  bool send(std::string_view bytes) {
    while (ok_ && !bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) ok_ = false;
      else bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return ok_;
  }

  // The status of the answer to one request; nullopt when the connection
  // failed. The answer's body is read and dropped.
  std::optional<unsigned> exchange(const std::string& method, const std::string& target, const std::string& body) {
    if (!send_request(method, target, body)) return std::nullopt;
    return read_answer();
  }

  bool send_request(const std::string& method, const std::string& target, const std::string& body) {
    std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\n", method, target);
    if (method == "POST") {
      request += fmt::format("Content-Type: application/json\r\nContent-Length: {}\r\n", body.size());
    }
    request += "\r\n" + body;
    return send(request);
  }

  // The status of the next answer; nullopt when the connection failed.
  std::optional<unsigned> read_answer() {
    std::size_t head_end;
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!receive()) return std::nullopt;
    }
    const std::string head = buffer_.substr(0, head_end);
    unsigned status = 0;
    if (std::sscanf(head.c_str(), "HTTP/1.1 %u", &status) != 1) return std::nullopt;
    std::size_t length = 0;
    for (const char* name : {"Content-Length: ", "content-length: "}) {
      if (const auto at = head.find(name); at != std::string::npos) length = std::stoul(head.substr(at + 16));
    }
    while (buffer_.size() < head_end + 4 + length) {
      if (!receive()) return std::nullopt;
    }
    buffer_.erase(0, head_end + 4 + length);
    return status;
  }

 private:
  bool receive() {
    char chunk[4096];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) return ok_ = false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string buffer_;
};

std::string node_body(std::uint64_t remote_id) {
  return fmt::format(
      R"({{"remote_id":{},"display_name":"bench","require_password":true,"password":"pw","node_secret":"{}"}})",
      remote_id, kNodeSecret);
}

std::string heartbeat_body() { return node_body(kNodeId); }

std::string account(const std::string& name) {
  return fmt::format(R"("email":"{}@example.com","password":"correct horse battery")", name);
}

std::string login_body(const std::string& name) {
  return R"({"owner_user_id":0,"request":{"Login":{)" + account(name) + "}}}";
}

std::string connect_body(std::uint64_t remote_id) {
  return fmt::format(R"({{"source_remote_id":1,"target_remote_id":{},"password":"pw"}})", remote_id);
}

struct Figures {
  std::size_t probes = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;
  std::size_t heartbeats = 0;
  double heartbeat_max_ms = 0;
  bool heartbeats_ok = true;
  std::string load;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// /health on one keep-alive connection every 5 ms, and a heartbeat on a
// fresh connection every second, for `seconds` (a heartbeat in flight is
// waited for).
Figures measure(std::uint16_t port, std::chrono::seconds seconds) {
  Figures figures;
  std::vector<double> samples;
  const auto end = Clock::now() + seconds;
  std::thread heartbeats([&] {
    while (Clock::now() < end) {
      const auto start = Clock::now();
      Connection connection("127.0.0.2", port, 60s);
      const auto status = connection.exchange("POST", "/v1/nodes/register", heartbeat_body());
      const auto took = Clock::now() - start;
      ++figures.heartbeats;
      figures.heartbeat_max_ms = std::max(figures.heartbeat_max_ms, ms(took));
      if (status != 200u || took > kHeartbeatLimit) figures.heartbeats_ok = false;
      std::this_thread::sleep_until(start + 1s);
    }
  });
  auto probe = std::make_unique<Connection>("127.0.0.3", port, 30s);
  while (Clock::now() < end) {
    const auto start = Clock::now();
    auto status = probe->exchange("GET", "/health", "");
    if (!status) {
      probe = std::make_unique<Connection>("127.0.0.3", port, 30s);
      continue;
    }
    samples.push_back(ms(Clock::now() - start));
    std::this_thread::sleep_for(5ms);
  }
  heartbeats.join();
  std::sort(samples.begin(), samples.end());
  figures.probes = samples.size();
  if (!samples.empty()) {
    const auto pick = [&](double q) { return samples[std::min(samples.size() - 1, std::size_t(q * samples.size()))]; };
    figures.p50_ms = pick(0.5);
    figures.p99_ms = pick(0.99);
    figures.max_ms = samples.back();
  }
  return figures;
}

// Runs `load` on `threads` threads while measuring; returns the figures and
// what the load's answers were.
template <class Load>
Figures under_load(std::uint16_t port, std::chrono::seconds seconds, int threads, Load load) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, std::size_t> outcomes;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&, i] {
      load(i, stop, [&](const std::string& outcome) {
        std::lock_guard lock(mutex);
        ++outcomes[outcome];
      });
    });
  }
  std::this_thread::sleep_for(1s);  // the load settles in
  Figures figures = measure(port, seconds);
  stop = true;
  for (auto& worker : workers) worker.join();
  for (const auto& [outcome, count] : outcomes) figures.load += fmt::format("{}{} {}", figures.load.empty() ? "" : ", ", count, outcome);
  return figures;
}

// Honest users' tries of one kind, how many were answered 200, and what the
// others got.
struct Tally {
  std::mutex mutex;
  std::size_t tries = 0;
  std::size_t served = 0;
  double slowest_ms = 0;
  std::map<std::string, std::size_t> refused;
  std::size_t within_20s = 0;
  void count(std::optional<unsigned> status, Clock::duration took = {}) {
    std::lock_guard lock(mutex);
    if (status == 200u && took <= 20s) ++within_20s;
    ++tries;
    slowest_ms = std::max(slowest_ms, ms(took));
    if (status == 200u) {
      ++served;
    } else {
      ++refused[status ? std::to_string(*status) : "connection failure"];
    }
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string text = fmt::format("{} of {} ({:.1f} %), slowest {:.0f} ms", served, tries,
                                   tries == 0 ? 0.0 : 100.0 * double(served) / double(tries), slowest_ms);
    for (const auto& [what, count] : refused) text += fmt::format(", {} answered {}", count, what);
    return text;
  }
};

// Announces a 1 MiB body on a fresh connection from `source` and sends
// `bytes` of it every `every` until stopped; reconnects when dropped.
void trickle_body(const std::string& source, std::uint16_t port, std::size_t bytes, std::chrono::milliseconds every,
                  std::atomic<bool>& stop, const std::function<void(const std::string&)>& note) {
  const std::string head =
      "POST /v1/users/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n{";
  while (!stop) {
    Connection connection(source, port, 5s);
    if (!connection.send(head)) {
      note("connections refused");
      std::this_thread::sleep_for(100ms);
      continue;
    }
    note("connections opened");
    while (!stop && !connection.heard_from_server() && connection.send(std::string(bytes, ' '))) {
      std::this_thread::sleep_for(every);
    }
  }
}

// One honest person at `source`: a login to `name` and a connect to the
// heartbeat node every 5 s, each counted with its time, until stopped.
void honest_person(const std::string& source, std::uint16_t port, const std::string& name, Tally& logins,
                   Tally& connects, std::atomic<bool>& stop) {
  while (!stop) {
    const auto round = Clock::now();
    for (const bool login : {true, false}) {
      const auto start = Clock::now();
      Connection connection(source, port, 60s);
      const auto status = login ? connection.exchange("POST", "/v1/control", login_body(name))
                                : connection.exchange("POST", "/v1/nodes/connect", connect_body(kNodeId));
      (login ? logins : connects).count(status, Clock::now() - start);
    }
    while (!stop && Clock::now() < round + 5s) std::this_thread::sleep_for(50ms);
  }
}

// Logs in to `name` from `source` on one keep-alive connection as fast as it
// is answered, reconnecting when dropped.
void loop_logins(const std::string& source, std::uint16_t port, const std::string& name, std::atomic<bool>& stop,
                 const std::function<void(const std::string&)>& note) {
  auto connection = std::make_unique<Connection>(source, port, 60s);
  while (!stop) {
    const auto status = connection->exchange("POST", "/v1/control", login_body(name));
    if (!status) {
      note("connection failures");
      std::this_thread::sleep_for(10ms);
      connection = std::make_unique<Connection>(source, port, 60s);
      continue;
    }
    note(fmt::format("answered {}", *status));
  }
}

// Every `every`, `burst` logins to `name` from `source` at once, each on a
// connection of its own.
void pulse_logins(const std::string& source, std::uint16_t port, const std::string& name, int burst,
                  std::chrono::seconds every, std::atomic<bool>& stop,
                  const std::function<void(const std::string&)>& note) {
  while (!stop) {
    const auto pulse = Clock::now();
    std::vector<std::unique_ptr<Connection>> connections;
    for (int i = 0; i < burst; ++i) {
      connections.push_back(std::make_unique<Connection>(source, port, 60s));
      connections.back()->send_request("POST", "/v1/control", login_body(name));
    }
    for (auto& connection : connections) {
      const auto status = connection->read_answer();
      note(status ? fmt::format("answered {}", *status) : std::string("connection failures"));
    }
    while (!stop && Clock::now() < pulse + every) std::this_thread::sleep_for(50ms);
  }
}

// Every one of `sources` keeps `per_source` connections open, each either
// announcing a 1 MiB body and sending 1,280 bytes of it every 250 ms (5 KiB/s)
// or sending one byte of its head every 3 s, replacing those the server
// answered or dropped. `threads` threads share the connections.
void hold_places(const std::vector<std::string>& sources, std::size_t per_source, bool bodies, int threads,
                 std::uint16_t port, std::atomic<bool>& stop, const std::function<void(const std::string&)>& note) {
  const std::string body_head =
      "POST /v1/users/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1048576\r\n\r\n{";
  const std::string slow_head =
      "POST /v1/nodes/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 2\r\n\r\n{}";
  const std::size_t total = sources.size() * per_source;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<std::pair<std::size_t, std::unique_ptr<Connection>>> mine;
      std::vector<std::size_t> sent;
      for (std::size_t i = static_cast<std::size_t>(t); i < total; i += static_cast<std::size_t>(threads)) {
        mine.emplace_back(i / per_source, nullptr);
        sent.push_back(0);
      }
      const auto every = bodies ? 250ms : 3000ms;
      while (!stop) {
        const auto round = Clock::now();
        for (std::size_t k = 0; k < mine.size() && !stop; ++k) {
          auto& [source, connection] = mine[k];
          if (!connection || !connection->ok() || connection->heard_from_server() ||
              (!bodies && sent[k] == slow_head.size())) {
            connection = std::make_unique<Connection>(sources[source], port, 5s);
            sent[k] = 0;
            if (bodies && connection->ok()) connection->send(body_head);
            note(connection->ok() ? "connections opened" : "connections refused");
          }
          if (bodies) {
            connection->send(std::string(1280, ' '));
          } else if (connection->send(slow_head.substr(sent[k], 1))) {
            ++sent[k];
          }
        }
        while (!stop && Clock::now() < round + every) std::this_thread::sleep_for(20ms);
      }
    });
  }
  for (auto& worker : workers) worker.join();
}


// Storms of many addresses that each ask only now and then, as a person
// would: 300 addresses each logging in once and then pausing 2.2 s; 100
// logins in flight over 4,000 rotating addresses; 300 fresh addresses at
// once, then 60 more a second. Each runs once at one account and once spread
// over 300 accounts, with 8 honest people (a fresh /24 per storm) logging in
// and connecting every 5 s; their success rate within 20 s and slowest answer
// are reported, with how the storm's own requests were answered.
enum class StarvingKind { OnceThenPause, RotatingInFlight, FreshArrivals };

struct StarvingRow {
  std::string name;
  std::unique_ptr<Tally> logins = std::make_unique<Tally>();
  std::unique_ptr<Tally> connects = std::make_unique<Tally>();
  std::size_t within_20s = 0;
  std::size_t honest_tries = 0;
  std::string load;
};

// A person at `source` who each round logs in and connects to a protected
// node they have not connected to before (first_node + round), so that each
// connect needs a password run of its own, every 5 s until stopped.
void first_time_person(const std::string& source, std::uint16_t port, std::uint64_t first_node, Tally& logins,
                       Tally& connects, std::atomic<bool>& stop) {
  for (std::uint64_t round = 0; !stop; ++round) {
    const auto start_round = Clock::now();
    for (const bool login : {true, false}) {
      const auto start = Clock::now();
      Connection connection(source, port, 60s);
      const auto status = login ? connection.exchange("POST", "/v1/control", login_body("honest0"))
                                : connection.exchange("POST", "/v1/nodes/connect", connect_body(first_node + round));
      (login ? logins : connects).count(status, Clock::now() - start);
    }
    while (!stop && Clock::now() < start_round + 5s) std::this_thread::sleep_for(50ms);
  }
}

void starving_storm(std::uint16_t port, std::chrono::seconds seconds, StarvingKind kind,
                    const std::function<std::string(std::size_t)>& account_of, int honest_net, StarvingRow& row,
                    const std::string& password = "correct horse battery", bool first_time_people = false) {
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::map<std::string, std::size_t> outcomes;
  const auto note = [&](std::optional<unsigned> status) {
    std::lock_guard lock(mutex);
    ++outcomes[status ? fmt::format("answered {}", *status) : std::string("connection failures")];
  };
  const auto login_from = [&](const std::string& source, std::size_t n) {
    Connection connection(source, port, 60s);
    note(connection.exchange("POST", "/v1/control",
                             R"({"owner_user_id":0,"request":{"Login":{"email":")" + account_of(n) +
                                 R"(@example.com","password":")" + password + R"("}}})"));
  };
  // A /16 of loopback per storm (127.10 onwards): a fresh address per index.
  const auto address = [honest_net](std::size_t n) {
    return fmt::format("127.{}.{}.{}", 10 + honest_net - 160, n / 250, 1 + n % 250);
  };
  std::vector<std::thread> storm;
  if (kind == StarvingKind::OnceThenPause) {
    for (std::size_t a = 0; a < 300; ++a) {
      storm.emplace_back([&, a] {
        while (!stop) {
          login_from(address(a), a);
          for (auto until = Clock::now() + 2200ms; !stop && Clock::now() < until;) std::this_thread::sleep_for(50ms);
        }
      });
    }
  } else if (kind == StarvingKind::RotatingInFlight) {
    std::atomic<std::size_t> next{0};
    for (int t = 0; t < 100; ++t) {
      storm.emplace_back([&] {
        while (!stop) {
          const std::size_t n = next++;
          login_from(address(n % 4000), n);
        }
      });
    }
  } else {
    storm.emplace_back([&] {
      std::vector<std::thread> arrivals;
      std::size_t n = 0;
      for (; n < 300; ++n) arrivals.emplace_back([&, n] { login_from(address(n), n); });
      for (auto due = Clock::now(); !stop; due += 1s) {
        std::this_thread::sleep_until(due);
        for (int i = 0; i < 60 && !stop; ++i, ++n) arrivals.emplace_back([&, n] { login_from(address(n), n); });
      }
      for (auto& arrival : arrivals) arrival.join();
    });
  }
  std::this_thread::sleep_for(1s);
  std::vector<std::thread> people;
  for (int p = 0; p < 8; ++p) {
    people.emplace_back([&, p] {
      const auto source = fmt::format("127.0.{}.{}", honest_net, 1 + p);
      if (first_time_people) {
        first_time_person(source, port, 600000 + 100 * static_cast<std::uint64_t>(honest_net * 8 + p), *row.logins,
                          *row.connects, stop);
      } else {
        honest_person(source, port, "honest0", *row.logins, *row.connects, stop);
      }
    });
  }
  // /health and heartbeats meanwhile keep the heartbeat node online.
  (void)measure(port, seconds);
  stop = true;
  for (auto& person : people) person.join();
  for (auto& thread : storm) thread.join();
  for (const auto& [outcome, count] : outcomes) row.load += fmt::format("{}{} {}", row.load.empty() ? "" : ", ", count, outcome);
}

std::vector<StarvingRow> starving_storms(std::uint16_t port, std::chrono::seconds seconds) {
  // 300 accounts, each made from a /24 of its own (new accounts are limited per network).
  for (int a = 0; a < 300; ++a) {
    Connection setup(fmt::format("127.2.{}.1", a), port, 60s);
    setup.exchange("POST", "/v1/users/register", "{" + account(fmt::format("spread{}", a)) + "}");
  }
  for (const char* name : {"crowd", "honest0"}) {
    Connection setup(fmt::format("127.3.{}.1", name[0] == 'c' ? 1 : 2), port, 60s);
    setup.exchange("POST", "/v1/users/register", "{" + account(name) + "}");
  }
  std::vector<StarvingRow> rows;
  int honest_net = 160;
  for (const auto& [kind, what] : {std::pair{StarvingKind::OnceThenPause, "300 addresses log in, pause 2.2 s"},
                                   std::pair{StarvingKind::RotatingInFlight, "100 in flight over 4,000 addresses"},
                                   std::pair{StarvingKind::FreshArrivals, "300 fresh, then 60 a second"}}) {
    for (const bool spread : {false, true}) {
      StarvingRow row;
      row.name = fmt::format("{}, {}", what, spread ? "300 accounts" : "one account");
      const auto account_of = [spread](std::size_t n) {
        return spread ? fmt::format("spread{}", n % 300) : std::string("crowd");
      };
      starving_storm(port, seconds, kind, account_of, honest_net++, row);
      rows.push_back(std::move(row));
    }
  }
  // The same storms with a wrong password each, over the 300 accounts, so
  // that every storm request is a guess that needs a run, while each person's
  // connect is to a protected node they have not connected to before (a run
  // of its own): how long a run-needing request waits behind the storm.
  for (const auto& [kind, what] : {std::pair{StarvingKind::OnceThenPause, "300 addresses guess, pause 2.2 s"},
                                   std::pair{StarvingKind::RotatingInFlight, "100 guesses in flight, 4,000 addresses"},
                                   std::pair{StarvingKind::FreshArrivals, "300 fresh guess, then 60 a second"}}) {
    // Each person's nodes for this storm, registered (one run each) from a
    // /24 of their own, online for the storm's 20 s.
    for (int p = 0; p < 8; ++p) {
      for (std::uint64_t round = 0; round < 6; ++round) {
        Connection setup(fmt::format("127.4.{}.{}", honest_net, 1 + p), port, 60s);
        setup.exchange("POST", "/v1/nodes/register", node_body(600000 + 100 * static_cast<std::uint64_t>(honest_net * 8 + p) + round));
      }
    }
    StarvingRow row;
    row.name = fmt::format("{}, 300 accounts, people's first connects", what);
    starving_storm(port, seconds, kind, [](std::size_t n) { return fmt::format("spread{}", n % 300); }, honest_net++,
                   row, "wrong", true);
    rows.push_back(std::move(row));
  }
  return rows;
}

void print_starving_storms(std::vector<StarvingRow>& rows) {
  fmt::print("{:<52} {:<40} {:<40}\n", "honest people (8, every 5 s) while", "logins", "connects");
  for (auto& row : rows) {
    const auto share = [](Tally& tally) {
      std::lock_guard lock(tally.mutex);
      return fmt::format("{} of {} within 20 s, slowest {:.1f} s", tally.within_20s, tally.tries, tally.slowest_ms / 1000);
    };
    fmt::print("{:<52} {:<40} {:<40}\n", row.name, share(*row.logins), share(*row.connects));
  }
  for (auto& row : rows) fmt::print("{}: storm answered {}\n", row.name, row.load);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: server_pressure PORT [SECONDS_PER_PHASE]\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoul(argv[1]));
  const std::chrono::seconds seconds(argc > 2 ? std::stoul(argv[2]) : 10);
  // The last storm holds 2,100 connections.
  rlimit descriptors{};
  getrlimit(RLIMIT_NOFILE, &descriptors);
  descriptors.rlim_cur = descriptors.rlim_max;
  setrlimit(RLIMIT_NOFILE, &descriptors);

  // The node whose heartbeats are timed: registered once, so that later
  // heartbeats are the ordinary kind (same secret, same password).
  {
    Connection first("127.0.0.2", port, 30s);
    if (first.exchange("POST", "/v1/nodes/register", heartbeat_body()) != 200u) {
      fmt::print(stderr, "could not register the heartbeat node\n");
      return 1;
    }
  }

  const Figures idle = measure(port, seconds);
  if (std::getenv("SERVER_PRESSURE_ONLY_STARVING") != nullptr) {
    auto rows = starving_storms(port, std::chrono::seconds(20));
    print_starving_storms(rows);
    return 0;
  }

  // Many clients each holding every HTTP place they are allowed, with waiting
  // bodies or slow heads, while 8 honest people (a fresh /24 per row) log in
  // and connect every 5 s: 256 IPv4 addresses, and 64 /48s (four /64s each,
  // given as the fourth argument's "{prefix}:{n}:{m}::2", already on lo).
  struct PlacesRow {
    std::string name;
    Figures figures;
    std::unique_ptr<Tally> logins = std::make_unique<Tally>();
    std::unique_ptr<Tally> connects = std::make_unique<Tally>();
  };
  std::vector<PlacesRow> places;
  const auto hold_all_places = [&] {
    for (int user = 0; user < 8; ++user) {
      Connection setup(fmt::format("127.0.0.{}", 120 + user), port, 30s);
      setup.exchange("POST", "/v1/users/register", "{" + account(fmt::format("honest{}", user)) + "}");
    }
    std::vector<std::string> v4, v6;
    for (int a = 0; a < 256; ++a) v4.push_back(fmt::format("127.0.{}.{}", 80 + a / 200, 1 + a % 200));
    if (argc > 4) {
      for (int a = 0; a < 256; ++a) v6.push_back(fmt::format("{}:{:x}:{:x}::2", argv[4], a / 4, a % 4));
    }
    const auto row = [&](std::string name, const std::vector<std::string>& sources, bool bodies) {
      PlacesRow result{std::move(name), Figures{}};
      const int fresh = 170 + static_cast<int>(places.size());
      result.figures = under_load(port, seconds, 9, [&](int i, std::atomic<bool>& stop, auto note) {
        if (i == 0) {
          hold_places(sources, 16, bodies, 32, port, stop, note);
        } else {
          honest_person(fmt::format("127.0.{}.{}", fresh, i), port, fmt::format("honest{}", i - 1), *result.logins,
                        *result.connects, stop);
        }
      });
      places.push_back(std::move(result));
    };
    row("256 addresses x 16 bodies at 5 KiB/s", v4, true);
    row("256 addresses x 16 slow heads", v4, false);
    if (!v6.empty()) {
      row("64 /48s x 64 bodies at 5 KiB/s", v6, true);
      row("64 /48s x 64 slow heads", v6, false);
    }
  };
  const auto print_places = [&] {
    for (const auto& [name, f, logins, connects] : places) {
      fmt::print("{:<44} {:>8} {:>9.2f} {:>9.2f} {:>9.2f}  {:>12.1f} ms  {} ({} sent)\n", name, f.probes, f.p50_ms,
                 f.p99_ms, f.max_ms, f.heartbeat_max_ms, f.heartbeats_ok ? "yes" : "NO", f.heartbeats);
    }
    if (argc <= 4) fmt::print("64 /48s: skipped (no /48s given; adding their addresses to lo takes root)\n");
    for (const auto& [name, f, logins, connects] : places) {
      fmt::print("honest people while {}: logins {}; connects {}\n{}: {}\n", name, logins->text(), connects->text(),
                 name, f.load);
    }
  };
  // SERVER_PRESSURE_ROWS=places runs only these rows, beside the anchor.
  if (const char* only = std::getenv("SERVER_PRESSURE_ROWS"); only && std::string_view(only) == "places") {
    hold_all_places();
    fmt::print("{:<44} {:>8} {:>9} {:>9} {:>9}  {:>15}  {}\n", "GET /health while", "probes", "p50 ms", "p99 ms",
               "max ms", "heartbeat max", "heartbeats within 1 s");
    fmt::print("{:<44} {:>8} {:>9.2f} {:>9.2f} {:>9.2f}  {:>12.1f} ms  {} ({} sent)\n", "no load", idle.probes,
               idle.p50_ms, idle.p99_ms, idle.max_ms, idle.heartbeat_max_ms, idle.heartbeats_ok ? "yes" : "NO",
               idle.heartbeats);
    print_places();
    return 0;
  }

  // New accounts are limited per address and per /24, so each connection
  // makes one and then logs in with it: every Login is an Argon2 run as well,
  // within its address's rate of runs (beyond it, a cheap 429).
  const Figures registering = under_load(port, seconds, 64, [&](int i, std::atomic<bool>& stop, auto note) {
    const std::string source = fmt::format("127.0.{}.1", 10 + i);
    const std::string credentials =
        fmt::format(R"("email":"bench{}@example.com","password":"correct horse battery")", i);
    auto connection = std::make_unique<Connection>(source, port, 60s);
    bool registered = false;
    while (!stop) {
      const auto status =
          registered ? connection->exchange("POST", "/v1/control",
                                            R"({"owner_user_id":0,"request":{"Login":{)" + credentials + "}}}")
                     : connection->exchange("POST", "/v1/users/register", "{" + credentials + "}");
      if (!status) {
        note("connection failures");
        connection = std::make_unique<Connection>(source, port, 60s);
        continue;
      }
      registered = registered || *status == 200u || *status == 409u;
      note(fmt::format("answered {}", *status));
    }
  });

  const Figures slow = under_load(port, seconds, 40, [&](int, std::atomic<bool>& stop, auto note) {
    trickle_body("127.0.0.1", port, 1, 1s, stop, note);
  });

  // Each attacking address has an account and a protected node of its own;
  // each honest user has an account and connects to the heartbeat node, at a
  // person's pace, well within its own address's allowance of password runs.
  constexpr int kPasswordAddresses = 12;
  constexpr int kConnectionsPerPasswordAddress = 8;
  constexpr int kHonestUsers = 8;
  const auto honest_source = [](int user) { return fmt::format("127.0.0.{}", 120 + user); };
  const auto honest_name = [](int user) { return fmt::format("honest{}", user); };
  const auto storm_source = [](int address) { return fmt::format("127.0.0.{}", 100 + address); };
  const auto storm_name = [](int address) { return fmt::format("storm{}", address); };
  const auto storm_node = [](int address) { return 500000 + static_cast<std::uint64_t>(address); };
  for (int user = 0; user < kHonestUsers; ++user) {
    Connection setup(honest_source(user), port, 30s);
    setup.exchange("POST", "/v1/users/register", "{" + account(honest_name(user)) + "}");
  }
  for (int address = 0; address < kPasswordAddresses; ++address) {
    Connection setup(storm_source(address), port, 30s);
    setup.exchange("POST", "/v1/users/register", "{" + account(storm_name(address)) + "}");
    setup.exchange("POST", "/v1/nodes/register", node_body(storm_node(address)));
  }
  Tally honest_logins;
  Tally honest_connects;
  const Figures passwords = under_load(
      port, seconds, kPasswordAddresses * kConnectionsPerPasswordAddress + kHonestUsers,
      [&](int i, std::atomic<bool>& stop, auto note) {
        if (i >= kPasswordAddresses * kConnectionsPerPasswordAddress) {
          const int user = i - kPasswordAddresses * kConnectionsPerPasswordAddress;
          auto connection = std::make_unique<Connection>(honest_source(user), port, 60s);
          while (!stop) {
            const auto round = Clock::now();
            for (const bool login : {true, false}) {
              const auto start = Clock::now();
              auto status = login ? connection->exchange("POST", "/v1/control", login_body(honest_name(user)))
                                  : connection->exchange("POST", "/v1/nodes/connect", connect_body(kNodeId));
              (login ? honest_logins : honest_connects).count(status, Clock::now() - start);
              if (!status) connection = std::make_unique<Connection>(honest_source(user), port, 60s);
            }
            while (!stop && Clock::now() < round + 5s) std::this_thread::sleep_for(50ms);
          }
          return;
        }
        const int address = i / kConnectionsPerPasswordAddress;
        const std::string source = storm_source(address);
        const std::string name = storm_name(address);
        const std::uint64_t own_node = storm_node(address);
        auto connection = std::make_unique<Connection>(source, port, 60s);
        for (std::size_t n = 0; !stop; ++n) {
          const bool login = n % 2 == 0;
          const auto status = login ? connection->exchange("POST", "/v1/control", login_body(name))
                                    : connection->exchange("POST", "/v1/nodes/connect", connect_body(own_node));
          if (!status) {
            note("connection failures");
            connection = std::make_unique<Connection>(source, port, 60s);
            continue;
          }
          // The node goes offline without heartbeats.
          if (*status == 409u) connection->exchange("POST", "/v1/nodes/register", node_body(own_node));
          note(fmt::format("{} {}", login ? "login" : "connect", *status));
        }
      });

  // Storms on the password threads from many clients, each with 8 honest
  // people (at another /24 each, a fresh one per storm) logging in and
  // connecting every 5 s: 240 addresses looping logins; 64 addresses sending
  // their 10-run burst at once every 40 s; 160 /64s of one /48 looping
  // logins (their addresses added to lo by the script; skipped without).
  {
    Connection setup("127.0.0.99", port, 30s);
    setup.exchange("POST", "/v1/users/register", "{" + account("loop") + "}");
  }
  struct Storm {
    std::string name;
    Figures figures;
    std::unique_ptr<Tally> logins = std::make_unique<Tally>();
    std::unique_ptr<Tally> connects = std::make_unique<Tally>();
  };
  std::vector<Storm> storms;
  const auto storm = [&](std::string name, std::vector<std::string> sources, std::optional<int> pulse_burst) {
    Storm result{std::move(name), Figures{}};
    const int honest_phase = static_cast<int>(storms.size());
    const int attackers = static_cast<int>(sources.size());
    result.figures = under_load(port, seconds, attackers + kHonestUsers, [&](int i, std::atomic<bool>& stop, auto note) {
      if (i >= attackers) {
        const std::string source = fmt::format("127.0.{}.{}", 150 + honest_phase, 1 + i - attackers);
        honest_person(source, port, honest_name(0), *result.logins, *result.connects, stop);
      } else if (pulse_burst) {
        pulse_logins(sources[static_cast<std::size_t>(i)], port, "loop", *pulse_burst, 40s, stop, note);
      } else {
        loop_logins(sources[static_cast<std::size_t>(i)], port, "loop", stop, note);
      }
    });
    storms.push_back(std::move(result));
  };
  std::vector<std::string> looping, pulsing, slash64s;
  for (int a = 0; a < 240; ++a) looping.push_back(fmt::format("127.0.{}.{}", 60 + a / 200, 1 + a % 200));
  for (int a = 0; a < 64; ++a) pulsing.push_back(fmt::format("127.0.70.{}", 1 + a));
  if (argc > 3) {
    for (int a = 0; a < 160; ++a) slash64s.push_back(fmt::format("{}:{:x}::2", argv[3], a));
  }
  storm("240 addresses loop logins", looping, std::nullopt);
  storm("64 addresses pulse 10 logins", pulsing, 10);
  if (!slash64s.empty()) storm("160 /64s of one /48 loop logins", slash64s, std::nullopt);

  hold_all_places();

  const Figures above_floor = under_load(port, seconds, 8 * 4, [&](int i, std::atomic<bool>& stop, auto note) {
    trickle_body(fmt::format("127.0.0.{}", 130 + i / 4), port, 1280, 250ms, stop, note);
  });

  // One thread keeps 2,100 connections from one address, sending each the
  // next byte of its head every 3 s and replacing those the server ended.
  constexpr std::size_t kSlowHeads = 2100;
  const Figures heads = under_load(port, seconds, 1, [&](int, std::atomic<bool>& stop, auto note) {
    const std::string head = "POST /v1/nodes/register HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}";
    std::vector<std::unique_ptr<Connection>> slow(kSlowHeads);
    std::vector<std::size_t> sent(kSlowHeads, 0);
    while (!stop) {
      const auto round = Clock::now();
      for (std::size_t i = 0; i < kSlowHeads && !stop; ++i) {
        if (!slow[i] || !slow[i]->ok() || slow[i]->heard_from_server() || sent[i] == head.size()) {
          slow[i] = std::make_unique<Connection>("127.0.0.140", port, 1s);
          sent[i] = 0;
          note(slow[i]->ok() ? "connections opened" : "connections refused");
        }
        if (slow[i]->send(head.substr(sent[i], 1))) ++sent[i];
      }
      while (!stop && Clock::now() < round + 3s) std::this_thread::sleep_for(50ms);
    }
  });

  fmt::print("{:<44} {:>8} {:>9} {:>9} {:>9}  {:>15}  {}\n", "GET /health while", "probes", "p50 ms", "p99 ms",
             "max ms", "heartbeat max", "heartbeats within 1 s");
  for (const auto& [name, f] : {std::pair<const char*, const Figures&>{"no load", idle},
                                {"64 connections log in", registering},
                                {"40 slow-body connections hold", slow},
                                {"12 addresses loop on password routes", passwords},
                                {"8 x 4 bodies trickle just above the floor", above_floor},
                                {"one address holds 2,100 slow heads", heads}}) {
    fmt::print("{:<44} {:>8} {:>9.2f} {:>9.2f} {:>9.2f}  {:>12.1f} ms  {} ({} sent)\n", name, f.probes, f.p50_ms,
               f.p99_ms, f.max_ms, f.heartbeat_max_ms, f.heartbeats_ok ? "yes" : "NO", f.heartbeats);
  }
  for (const auto& [name, f, logins, connects] : storms) {
    fmt::print("{:<44} {:>8} {:>9.2f} {:>9.2f} {:>9.2f}  {:>12.1f} ms  {} ({} sent)\n", name, f.probes, f.p50_ms,
               f.p99_ms, f.max_ms, f.heartbeat_max_ms, f.heartbeats_ok ? "yes" : "NO", f.heartbeats);
  }
  print_places();
  if (argc <= 3) fmt::print("160 /64s of one /48: skipped (no /48 given; adding its addresses to lo takes root)\n");
  fmt::print("honest users during the password storm: logins {}; connects {}\n", honest_logins.text(),
             honest_connects.text());
  fmt::print("login load: {}\nslow-body load: {}\npassword storm: {}\nabove-floor bodies: {}\nslow heads: {}\n",
             registering.load, slow.load, passwords.load, above_floor.load, heads.load);
  for (const auto& [name, f, logins, connects] : storms) {
    fmt::print("honest people while {}: logins {}; connects {}\n{}: {}\n", name, logins->text(), connects->text(), name,
               f.load);
  }
  auto starving = starving_storms(port, std::chrono::seconds(20));
  print_starving_storms(starving);
  fmt::print(
      "targets: /health p99 under 50 ms and every heartbeat answered within 1 s under each load; the honest users' "
      "logins and connects at least 95 % served, each within 10 s, during every password storm; while clients hold "
      "every place, /health p99 under 1 s, heartbeats within 2 s, honest logins and connects 95 % within 20 s\n");
  return 0;
}
