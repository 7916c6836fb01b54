// Load for the relay and for anything else that passes WebSocket messages on:
// one sending and one receiving end in this process, each on a thread of its
// own, with the middle (relay, proxy, or nothing) in another process.
//
//   relay_load free-port
//   relay_load view --connect PORT --remote-id ID --seconds S --session TICKET
//   relay_load throughput|roundtrip|sessions --connect PORT (--listen PORT | --relay)
//              [--size BYTES] [--count N] [--sessions N] [--rate PER_S] [--seconds S]
//              [--middle-pid PID] [--sender-cpu CPU] [--receiver-cpu CPU] [--label TEXT]
//              [--first-id ID --node-secret SECRET --tickets FILE]   (the relay's admission)
//
// throughput: --count messages of --size bytes sent back to back, as fast as
//   the peer takes them; the rate is timed at the receiver after a warm-up.
//   Both ends handle frames by hand here (frames.hpp) so they outrun the middle.
// roundtrip: one message in flight, echoed by the receiver.
// sessions: --sessions senders, each sending --size bytes --rate times a
//   second for --seconds; the receiver measures each message's delay from the
//   moment its write began to the read that completed it. Frames by hand too.
// view: a viewer of the relay's host ID that sends the viewer's opening
//   request, as the desktop app does, and reads whatever comes for S seconds.
// One line of key=value results goes to standard output.

#include <fmt/format.h>

#include "harborvale/base/clock.hpp"
#include "harborvale/protocol/wire.hpp"
#include "harborvale/viewer/remote_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <thread>

#include "frames.hpp"
#include "peers.hpp"
#include "report.hpp"

namespace relay_load {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using asio::ip::tcp;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string mode;
  Endpoints endpoints;
  std::size_t size = 61440;
  std::size_t count = 100000;
  std::size_t sessions = 500;
  double rate = 5;
  double seconds = 30;
  int middle_pid = 0;
  int sender_cpu = -1;
  int receiver_cpu = -1;
  std::string label = "-";
};

Options parse_options(int argc, char** argv) {
  Options o;
  o.mode = argc > 1 ? argv[1] : "";
  std::map<std::string, std::string> values;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--relay") {
      o.endpoints.via = Via::Relay;
    } else if (key.starts_with("--") && i + 1 < argc) {
      values[key.substr(2)] = argv[++i];
    } else {
      throw std::runtime_error("unknown argument " + key);
    }
  }
  const auto number = [&](const char* key, auto& field) {
    if (auto it = values.find(key); it != values.end()) {
      field = static_cast<std::remove_reference_t<decltype(field)>>(std::stod(it->second));
    }
  };
  number("connect", o.endpoints.connect_port);
  number("listen", o.endpoints.listen_port);
  number("size", o.size);
  number("count", o.count);
  number("sessions", o.sessions);
  number("rate", o.rate);
  number("seconds", o.seconds);
  number("middle-pid", o.middle_pid);
  number("sender-cpu", o.sender_cpu);
  number("receiver-cpu", o.receiver_cpu);
  if (auto it = values.find("label"); it != values.end()) o.label = it->second;
  if (o.endpoints.connect_port == 0) throw std::runtime_error("--connect is required");
  if (o.endpoints.via == Via::Listen && o.endpoints.listen_port == 0) {
    throw std::runtime_error("--listen or --relay is required");
  }
  // Fresh remote IDs, so a run never meets a host parked by an earlier one,
  // unless the relay was prepared for given ones (relay_bench_server).
  o.endpoints.first_remote_id = std::random_device{}() * 1000000ull;
  if (auto it = values.find("first-id"); it != values.end()) o.endpoints.first_remote_id = std::stoull(it->second);
  if (auto it = values.find("node-secret"); it != values.end()) o.endpoints.node_secret = it->second;
  if (auto it = values.find("tickets"); it != values.end()) {
    std::ifstream file(it->second);
    std::uint64_t id = 0;
    std::string ticket;
    while (file >> id >> ticket) o.endpoints.tickets[id] = ticket;
  }
  if (o.size < 8) o.size = 8;
  return o;
}

// The two ends' threads. Everything of the sending end runs on `sender`,
// everything of the receiving end on `receiver`.
class Ends {
 public:
  Ends(int sender_cpu, int receiver_cpu)
      : sender_thread_([this, sender_cpu] { run(sender, sender_cpu); }),
        receiver_thread_([this, receiver_cpu] { run(receiver, receiver_cpu); }) {}
  ~Ends() {
    sender_guard_.reset();
    receiver_guard_.reset();
    sender.stop();
    receiver.stop();
  }

  asio::io_context sender{1};
  asio::io_context receiver{1};

 private:
  static void run(asio::io_context& io, int cpu) {
    pin_thread(cpu);
    io.run();
  }
  asio::executor_work_guard<asio::io_context::executor_type> sender_guard_{sender.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> receiver_guard_{receiver.get_executor()};
  std::jthread sender_thread_;
  std::jthread receiver_thread_;
};

// Opens `count` sessions; the receiving ends come back in the order they opened.
struct Sessions {
  std::vector<std::unique_ptr<WebSocket>> senders;
  std::vector<std::unique_ptr<WebSocket>> receivers;
};

asio::awaitable<std::vector<std::unique_ptr<WebSocket>>> accept_all(tcp::acceptor& acceptor, std::size_t count) {
  std::vector<std::unique_ptr<WebSocket>> accepted;
  for (std::size_t i = 0; i < count; ++i) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    accepted.push_back(co_await accept_receiver(std::move(socket)));
  }
  co_return accepted;
}

asio::awaitable<std::vector<std::unique_ptr<WebSocket>>> open_senders(const Endpoints& endpoints,
                                                                      std::size_t count) {
  std::vector<std::unique_ptr<WebSocket>> opened;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i) opened.push_back(co_await open_sender(executor, endpoints, i));
  co_return opened;
}

asio::awaitable<std::vector<std::unique_ptr<WebSocket>>> open_viewers(const Endpoints& endpoints, std::size_t count) {
  std::vector<std::unique_ptr<WebSocket>> opened;
  auto executor = co_await asio::this_coro::executor;
  for (std::size_t i = 0; i < count; ++i) opened.push_back(co_await open_relay_viewer(executor, endpoints, i));
  co_return opened;
}

Sessions open_sessions(Ends& ends, const Endpoints& endpoints, std::size_t count) {
  Sessions s;
  if (endpoints.via == Via::Listen) {
    tcp::acceptor acceptor(ends.receiver, tcp::endpoint(asio::ip::address_v4::loopback(), endpoints.listen_port));
    auto accepted = asio::co_spawn(ends.receiver, accept_all(acceptor, count), asio::use_future);
    s.senders = asio::co_spawn(ends.sender, open_senders(endpoints, count), asio::use_future).get();
    s.receivers = accepted.get();
  } else {
    s.senders = asio::co_spawn(ends.sender, open_senders(endpoints, count), asio::use_future).get();
    // The relay parks a host right after its handshake; give the last one time.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.receivers = asio::co_spawn(ends.receiver, open_viewers(endpoints, count), asio::use_future).get();
  }
  return s;
}

struct Window {
  Clock::time_point start, end;
  std::optional<ProcessSample> before, after;
};

std::optional<ProcessSample> sample(const Options& o) {
  return o.middle_pid > 0 ? sample_process(o.middle_pid) : std::nullopt;
}

void print_middle(const Options& o, const Window& w, double messages) {
  if (!w.before || !w.after) {
    fmt::print(" middle_cpu_us_per_msg=- middle_cpu_share=- middle_rss_kib=- middle_peak_rss_kib=-");
    return;
  }
  const double cpu = w.after->cpu_seconds - w.before->cpu_seconds;
  const double wall = std::chrono::duration<double>(w.end - w.start).count();
  fmt::print(" middle_cpu_us_per_msg={:.2f} middle_cpu_share={:.3f} middle_rss_kib={} middle_peak_rss_kib={}",
             cpu * 1e6 / messages, cpu / wall, w.after->rss_kib, w.after->peak_rss_kib);
  (void)o;
}

// Open connections and detached tasks go with the process, never torn down
// while the ends' threads still run them.
[[noreturn]] void finish() {
  std::fflush(stdout);
  std::_Exit(0);
}

std::size_t warm_up_count(std::size_t count) { return std::min<std::size_t>(count / 10 + 1, 5000); }

void throughput(const Options& o) {
  Ends ends(o.sender_cpu, o.receiver_cpu);
  auto s = open_sessions(ends, o.endpoints, 1);
  const std::size_t warm = warm_up_count(o.count);
  const std::size_t total = warm + o.count;
  Window w;

  auto received = asio::co_spawn(
      ends.receiver,
      [&]() -> asio::awaitable<std::uint64_t> {
        auto& socket = s.receivers[0]->next_layer();
        std::vector<std::uint8_t> buffer(256 * 1024);
        FrameReader counter;
        bool warmed = false;
        while (counter.messages() < total) {
          auto [ec, bytes] = co_await socket.async_read_some(asio::buffer(buffer), as_result);
          if (ec) co_return counter.messages();
          counter.feed(buffer.data(), bytes);
          if (!warmed && counter.messages() >= warm) {
            warmed = true;
            w.before = sample(o);
            w.start = Clock::now();
          }
        }
        w.end = Clock::now();
        w.after = sample(o);
        co_return counter.messages();
      },
      asio::use_future);

  // Batches of ready frames of about 256 KiB, each in one write.
  const std::size_t per_batch = std::max<std::size_t>(1, 256 * 1024 / (o.size + 14));
  const std::string batch = masked_frames(o.size, per_batch);
  const std::size_t frame_bytes = batch.size() / per_batch;
  asio::co_spawn(
      ends.sender,
      [&]() -> asio::awaitable<void> {
        auto& socket = s.senders[0]->next_layer();
        for (std::size_t left = total; left > 0;) {
          const std::size_t frames = std::min(left, per_batch);
          auto [ec, bytes] = co_await asio::async_write(socket, asio::buffer(batch.data(), frames * frame_bytes),
                                                        as_result);
          if (ec) co_return;
          left -= frames;
        }
      },
      asio::detached);

  const auto got = received.get();
  if (got != total) throw std::runtime_error(fmt::format("received {} of {} messages", got, total));
  const double seconds = std::chrono::duration<double>(w.end - w.start).count();
  fmt::print("label={} mode=throughput size={} msgs={} msgs_per_s={:.0f} mb_per_s={:.1f}", o.label, o.size, o.count,
             static_cast<double>(o.count) / seconds, static_cast<double>(o.count * o.size) / seconds / 1e6);
  print_middle(o, w, static_cast<double>(o.count));
  fmt::print("\n");
  finish();
}

asio::awaitable<void> echo(WebSocket& ws) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [read_error, bytes] = co_await ws.async_read(buffer, as_result);
    if (read_error) co_return;
    auto [write_error, written] = co_await ws.async_write(buffer.data(), as_result);
    if (write_error) co_return;
    buffer.consume(buffer.size());
  }
}

void roundtrip(const Options& o) {
  Ends ends(o.sender_cpu, o.receiver_cpu);
  auto s = open_sessions(ends, o.endpoints, 1);
  asio::co_spawn(ends.receiver, echo(*s.receivers[0]), asio::detached);
  const std::size_t warm = warm_up_count(o.count);
  Window w;
  std::vector<double> trips;
  trips.reserve(o.count);
  const std::string payload(o.size, '\x5a');
  auto done = asio::co_spawn(
      ends.sender,
      [&]() -> asio::awaitable<bool> {
        auto& ws = *s.senders[0];
        beast::flat_buffer buffer;
        for (std::size_t n = 0; n < warm + o.count; ++n) {
          if (n == warm) {
            w.before = sample(o);
            w.start = Clock::now();
          }
          const auto sent = Clock::now();
          auto [write_error, written] = co_await ws.async_write(asio::buffer(payload), as_result);
          if (write_error) co_return false;
          auto [read_error, bytes] = co_await ws.async_read(buffer, as_result);
          if (read_error || buffer.size() != o.size) co_return false;
          buffer.consume(buffer.size());
          if (n >= warm) trips.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
        }
        w.end = Clock::now();
        w.after = sample(o);
        co_return true;
      },
      asio::use_future);
  if (!done.get()) throw std::runtime_error("round trip failed");
  const auto p = percentiles(trips);
  fmt::print("label={} mode=roundtrip size={} trips={} rtt_p50_us={:.1f} rtt_p99_us={:.1f} rtt_max_us={:.1f}", o.label,
             o.size, o.count, p.p50, p.p99, p.max);
  print_middle(o, w, static_cast<double>(o.count * 2));
  fmt::print("\n");
  finish();
}

// Each message starts with the steady clock's reading when its write began.
std::int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

void sessions(const Options& o) {
  Ends ends(o.sender_cpu, o.receiver_cpu);
  auto s = open_sessions(ends, o.endpoints, o.sessions);
  std::vector<double> delays;  // receiver thread only
  delays.reserve(static_cast<std::size_t>(o.sessions * o.rate * (o.seconds + 1)));
  std::atomic<std::size_t> sent{0};
  std::size_t received = 0;  // receiver thread only

  std::vector<std::uint8_t> shared_buffer(256 * 1024);
  for (auto& receiver : s.receivers) {
    asio::co_spawn(
        ends.receiver,
        [&, ws = receiver.get()]() -> asio::awaitable<void> {
          // All receivers share one read buffer: each waits until its socket
          // is readable and then reads at once, so no read is outstanding.
          auto& socket = ws->next_layer();
          socket.non_blocking(true);
          FrameReader reader;
          for (;;) {
            auto [wait_error] = co_await socket.async_wait(Socket::wait_read, as_result);
            if (wait_error) co_return;
            for (;;) {
              boost::system::error_code ec;
              const auto bytes = socket.read_some(asio::buffer(shared_buffer), ec);
              if (ec == asio::error::would_block) break;
              if (ec) co_return;
              const auto arrived = now_ns();
              reader.feed(shared_buffer.data(), bytes, [&](std::uint64_t stamp) {
                delays.push_back(static_cast<double>(arrived - static_cast<std::int64_t>(stamp)) / 1e3);
                ++received;
              });
            }
          }
        },
        asio::detached);
  }

  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  const auto start = Clock::now() + std::chrono::milliseconds(100);
  const auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  // Every message is this header, its own 8-byte stamp and the same masked rest.
  const std::string header = masked_header(o.size);
  std::vector<std::uint8_t> rest(o.size - 8, 0x5a);
  apply_mask(rest.data(), rest.size(), 8);
  std::vector<std::future<void>> senders;
  for (std::size_t i = 0; i < s.senders.size(); ++i) {
    senders.push_back(asio::co_spawn(
        ends.sender,
        [&, i, ws = s.senders[i].get()]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          // Sessions spread evenly over one period, as independent hosts would be.
          auto next = start + period * static_cast<long>(i) / static_cast<long>(s.senders.size());
          for (; next < stop; next += period) {
            timer.expires_at(next);
            co_await timer.async_wait(as_result);
            std::int64_t stamp = now_ns();
            apply_mask(reinterpret_cast<std::uint8_t*>(&stamp), sizeof stamp, 0);
            const std::array<asio::const_buffer, 3> message{asio::buffer(header), asio::buffer(&stamp, sizeof stamp),
                                                            asio::buffer(rest)};
            auto [ec, bytes] = co_await asio::async_write(ws->next_layer(), message, as_result);
            if (ec) co_return;
            sent.fetch_add(1, std::memory_order_relaxed);
          }
        },
        asio::use_future));
  }

  Window w;
  std::this_thread::sleep_until(start);
  w.before = sample(o);
  w.start = Clock::now();
  std::this_thread::sleep_until(stop);
  w.after = sample(o);
  w.end = Clock::now();
  for (auto& f : senders) f.get();
  // Let the last messages arrive before the receivers are read.
  const auto total = sent.load();
  for (int i = 0; i < 200; ++i) {
    auto count = asio::co_spawn(ends.receiver, [&]() -> asio::awaitable<std::size_t> { co_return received; },
                                asio::use_future).get();
    if (count >= total) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto result = asio::co_spawn(
                    ends.receiver,
                    [&]() -> asio::awaitable<std::pair<std::size_t, Percentiles>> {
                      co_return std::pair{received, percentiles(delays)};
                    },
                    asio::use_future)
                    .get();
  const double seconds = std::chrono::duration<double>(w.end - w.start).count();
  fmt::print(
      "label={} mode=sessions sessions={} size={} sent={} received={} msgs_per_s={:.0f} delay_p50_us={:.1f} "
      "delay_p99_us={:.1f} delay_max_us={:.1f}",
      o.label, o.sessions, o.size, total, result.first, static_cast<double>(total) / seconds, result.second.p50,
      result.second.p99, result.second.max);
  print_middle(o, w, static_cast<double>(total));
  fmt::print("\n");
  finish();
}

void view(std::uint16_t port, std::uint64_t remote_id, double seconds, std::string ticket) {
  asio::io_context io(1);
  std::size_t messages = 0, bytes = 0;
  Endpoints endpoints{Via::Relay, port, 0, remote_id, {}, {{remote_id, std::move(ticket)}}};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto ws = co_await open_relay_viewer(co_await asio::this_coro::executor, endpoints, 0);
        // A parked host waits for its viewer to speak.
        const auto opening = harborvale::protocol::encode_control_message(
            harborvale::viewer::session_open_request(remote_id, harborvale::base::unix_ms_now()));
        ws->binary(true);
        if (auto [ec, size] = co_await ws->async_write(asio::buffer(opening.value()), as_result); ec) co_return;
        beast::flat_buffer buffer;
        for (;;) {
          auto [ec, size] = co_await ws->async_read(buffer, as_result);
          if (ec) co_return;
          ++messages;
          bytes += size;
          buffer.consume(size);
        }
      },
      [](std::exception_ptr fault) {
        if (fault) std::rethrow_exception(fault);
      });
  io.run_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
  fmt::print("label=viewer messages={} bytes={}\n", messages, bytes);
  finish();
}

int run(int argc, char** argv) {
  if (argc == 10 && std::string_view(argv[1]) == "view") {
    view(static_cast<std::uint16_t>(std::stoul(argv[3])), std::stoull(argv[5]), std::stod(argv[7]), argv[9]);
  }
  if (argc > 1 && std::string_view(argv[1]) == "free-port") {
    fmt::print("{}\n", free_port());
    return 0;
  }
  const auto options = parse_options(argc, argv);
  if (options.mode == "throughput") {
    throughput(options);
  } else if (options.mode == "roundtrip") {
    roundtrip(options);
  } else if (options.mode == "sessions") {
    sessions(options);
  } else {
    throw std::runtime_error("mode must be throughput, roundtrip, sessions or free-port");
  }
  return 0;
}

}  // namespace
}  // namespace relay_load

int main(int argc, char** argv) {
  try {
    return relay_load::run(argc, argv);
  } catch (const std::exception& e) {
    fmt::print(stderr, "relay_load: {}\n", e.what());
    std::fflush(nullptr);
    std::_Exit(1);
  }
}
