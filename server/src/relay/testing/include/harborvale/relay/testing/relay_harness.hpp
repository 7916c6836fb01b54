#pragma once

// An in-process relay on 127.0.0.1 with a port of its own and a console that
// tests can read, plus a small WebSocket peer whose every wait is bounded.

#include <poll.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <expected>
#include <stdexcept>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "harborvale/relay/relay_server.hpp"
#include "harborvale/relay_address/relay_url.hpp"

namespace harborvale::relay::testing {

using namespace std::chrono_literals;

class ConsoleLog {
 public:
  RelayConsole sink() {
    return RelayConsole{[this](std::string_view line) { add("out: ", line); },
                        [this](std::string_view line) { add("err: ", line); }};
  }

  // Waits until a line such as "out: relay: session ended" has come `times` times.
  bool wait_for(const std::string& line, std::size_t times = 1, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(line) >= times; });
  }

  std::size_t count(const std::string& line) {
    std::lock_guard lock(mutex_);
    return count_locked(line);
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  void add(std::string_view stream, std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(stream) + std::string(line));
    }
    changed_.notify_all();
  }
  std::size_t count_locked(const std::string& line) const {
    std::size_t n = 0;
    for (const auto& l : lines_) n += l == line ? 1 : 0;
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class RelayUnderTest {
 public:
  // Listens on `bind`, 127.0.0.1 or [::1] with a port of its own.
  explicit RelayUnderTest(RelayLimits limits, std::string_view bind = "127.0.0.1:0")
      : RelayUnderTest(base::steady_now, limits, bind) {}
  explicit RelayUnderTest(base::MonotonicClock clock = base::steady_now, RelayLimits limits = {},
                          std::string_view bind = "127.0.0.1:0")
      : admission_(std::make_shared<admission::Admission>(std::move(clock))) {
    auto listener = bind_relay_listener(io_, bind).value();
    port_ = listener.local_endpoint().port();
    auto console = std::make_shared<const RelayConsole>(log_.sink());
    boost::asio::co_spawn(io_, accept_relay_connections(std::move(listener), admission_, console, limits),
                          boost::asio::detached);
    for (int i = 0; i < 3; ++i) workers_.emplace_back([this] { io_.run(); });
  }
  ~RelayUnderTest() {
    io_.stop();
    workers_.clear();
  }

  std::uint16_t port() const { return port_; }
  ConsoleLog& log() { return log_; }
  admission::Admission& admission() { return *admission_; }

  // The secret every remote ID of these tests is bound to.
  const std::string& node_secret() const { return node_secret_; }
  // Binds `id` to node_secret(), as a registration would, and returns the
  // query suffix that a host of that ID sends.
  std::string bind(std::uint64_t id) {
    remember_secret(id);
    return "&node_secret=" + node_secret_;
  }
  std::string host_target(std::uint64_t id) {
    remember_secret(id);
    return relay_address::relay_target({id, relay_address::RelayRole::Host, node_secret_, std::nullopt});
  }
  // A target that carries no secret, for `id` bound as bind() does: the
  // secret goes in the header.
  std::string bare_host_target(std::uint64_t id) {
    remember_secret(id);
    return relay_address::relay_target({id, relay_address::RelayRole::Host, std::nullopt, std::nullopt});
  }
  // A target with a fresh ticket for `id`.
  std::string client_target(std::uint64_t id) {
    return relay_address::relay_target(
        {id, relay_address::RelayRole::Client, std::nullopt, admission_->issue_ticket(id)});
  }

 private:
  void remember_secret(std::uint64_t id) {
    admission_->remember_node_secret(id, *crypto::node_secret_digest(node_secret_));
  }

  std::shared_ptr<admission::Admission> admission_;
  std::string node_secret_ = crypto::new_node_secret();
  boost::asio::io_context io_;
  std::uint16_t port_ = 0;
  ConsoleLog log_;
  std::vector<std::jthread> workers_;
};

// Connects `socket` to the relay at 127.0.0.1:`port` (at [::1] from an IPv6
// `source`) from the loopback address `source`; another one than 127.0.0.1
// where per-address limits matter.
inline void connect_from(boost::asio::ip::tcp::socket& socket, std::uint16_t port, const char* source) {
  const auto from = boost::asio::ip::make_address(source);
  socket.open(from.is_v6() ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4());
  socket.bind({from, 0});
  socket.connect({boost::asio::ip::make_address(from.is_v6() ? "::1" : "127.0.0.1"), port});
}

// A valid WebSocket opening request for `target`, with `headers` (whole
// lines, each ending in CRLF) among its fields.
inline std::string opening_request(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + headers +
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
}

struct Received {
  bool text = false;
  std::string data;
};

class Peer {
 public:
  using error_code = boost::system::error_code;

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Opens a WebSocket connection to the relay with the given request target,
  // from the loopback address `source`; as a proxy would, naming `client` in
  // an X-Real-IP header when given. `headers` go in the opening request too.
  Peer(std::uint16_t port, const std::string& target, const char* source = "127.0.0.1",
       const char* client = nullptr, Headers headers = {})
      : ws_(io_) {
    connect_from(ws_.next_layer(), port, source);
    if (client != nullptr) headers.emplace_back("X-Real-IP", client);
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [headers = std::move(headers)](boost::beast::websocket::request_type& request) {
          for (const auto& [name, value] : headers) request.insert(name, value);
        }));
    const auto ec = run([&](auto done) { ws_.async_handshake("127.0.0.1", target, done); });
    if (ec) throw boost::system::system_error(ec);
    configure();
  }

  // Takes the next connection of `listener` (blocking) as the server side of a
  // WebSocket connection.
  explicit Peer(boost::asio::ip::tcp::acceptor& listener) : ws_(io_) {
    listener.accept(ws_.next_layer());
    const auto ec = run([&](auto done) { ws_.async_accept(done); });
    if (ec) throw boost::system::system_error(ec);
    configure();
  }

  // Bytes received by the socket and not read yet.
  std::size_t bytes_waiting() { return ws_.next_layer().available(); }

  error_code send_binary(const std::string& data) { return send(data, false); }
  error_code send_text(const std::string& data) { return send(data, true); }
  // One frame of a binary message; `last` ends the message.
  error_code send_fragment(const std::string& data, bool last) {
    ws_.binary(true);
    return run([&](auto done) { ws_.async_write_some(last, boost::asio::buffer(data), done); });
  }

  std::expected<Received, error_code> read(std::chrono::milliseconds timeout = 5s) {
    buffer_.consume(buffer_.size());
    const auto ec = run([&](auto done) { ws_.async_read(buffer_, done); }, timeout);
    if (ec) return std::unexpected(ec);
    return Received{ws_.got_text(), boost::beast::buffers_to_string(buffer_.data())};
  }

  error_code ping(const std::string& payload) {
    return run([&](auto done) { ws_.async_ping(boost::beast::websocket::ping_data(payload.c_str()), done); });
  }

  // Starts the closing handshake; the relay's reply is consumed by the next read.
  error_code close() {
    return run([&](auto done) { ws_.async_close(boost::beast::websocket::close_reason{}, done); });
  }

  // The reason of the Close frame the peer received, if any.
  boost::beast::websocket::close_reason reason() const { return ws_.reason(); }

  bool received_close() const {
    for (const auto& frame : control_frames) {
      if (frame.kind == boost::beast::websocket::frame_type::close) return true;
    }
    return false;
  }

  // Every control frame read, Close frames included.
  struct ControlFrame {
    boost::beast::websocket::frame_type kind;
    std::string payload;
  };
  std::vector<ControlFrame> control_frames;

 private:
  // Room for the large messages some tests send; every control frame is recorded.
  void configure() {
    ws_.read_message_max(64 * 1024 * 1024);
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      control_frames.push_back({kind, std::string(payload)});
    });
  }

  error_code send(const std::string& data, bool text) {
    ws_.text(text);
    return run([&](auto done) { ws_.async_write(boost::asio::buffer(data), done); });
  }

  // Starts one operation and drives it for at most `timeout`.
  template <typename Start>
  error_code run(Start start, std::chrono::milliseconds timeout = 5s) {
    std::optional<error_code> result;
    start([&result](error_code ec, auto&&...) { result = ec; });
    io_.restart();
    io_.run_for(timeout);
    if (!result) {
      boost::system::error_code ignored;
      ws_.next_layer().close(ignored);
      io_.restart();
      io_.run();
      return boost::asio::error::timed_out;
    }
    return *result;
  }

  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

// A WebSocket peer written by hand, for what the WebSocket layer would do on
// its own (answer Pings): it completes the opening handshake and from then on
// sends and reads only what it is told.
class RawWebSocket {
 public:
  using error_code = boost::system::error_code;
  struct Frame {
    unsigned opcode;
    std::string payload;
  };

  // Sends the opening request for `target` with `headers` (whole lines, each
  // ending in CRLF) from the loopback address `source`; throws unless the
  // relay answers 101.
  RawWebSocket(std::uint16_t port, const std::string& target, const std::string& headers = "",
               const char* source = "127.0.0.1")
      : socket_(io_) {
    connect_from(socket_, port, source);
    boost::asio::write(socket_, boost::asio::buffer(opening_request(target, headers)));
    std::size_t end;
    while ((end = received_.find("\r\n\r\n")) == std::string::npos) {
      if (receive(5s)) throw std::runtime_error("no answer to the opening request: " + received_);
    }
    if (!received_.starts_with("HTTP/1.1 101 ")) throw std::runtime_error("refused: " + received_);
    received_.erase(0, end + 4);
  }

  // The next whole frame, within `timeout`. Errors: end of file or a reset
  // when the relay closed the connection, timed_out when nothing came.
  std::expected<Frame, error_code> read_frame(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto frame = take_frame()) return *frame;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::unexpected(boost::asio::error::timed_out);
      if (auto ec = receive(left)) return std::unexpected(ec);
    }
  }

  // The connection itself, for what a test asks of its socket.
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // One whole frame, masked as a client's must be.
  void send_frame(unsigned opcode, std::string_view payload) {
    std::string frame{static_cast<char>(0x80 | opcode)};
    if (payload.size() < 126) {
      frame += static_cast<char>(0x80 | payload.size());
    } else {
      frame += static_cast<char>(0x80 | 126);
      frame += static_cast<char>(payload.size() >> 8);
      frame += static_cast<char>(payload.size() & 0xFF);
    }
    const char mask[4] = {0x12, 0x34, 0x56, 0x78};
    frame.append(mask, 4);
    for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ mask[i % 4]);
    boost::asio::write(socket_, boost::asio::buffer(frame));
  }

  // Reads for `duration`, answering every Ping; counts the relay's own.
  // Error: how the connection ended, if it did.
  std::expected<std::size_t, error_code> answer_pings_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    std::size_t relay_pings = 0;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= 0ms) return relay_pings;
      auto frame = read_frame(left);
      if (!frame && frame.error() == boost::asio::error::timed_out) return relay_pings;
      if (!frame) return std::unexpected(frame.error());
      if (frame->opcode != 0x9) continue;
      relay_pings += frame->payload == kRelayPingPayload ? 1 : 0;
      send_frame(0xA, frame->payload);
    }
  }

  // Reads without answering until the relay closes the connection; false
  // when it is still open after `timeout`. `frames` gets what came.
  bool closed_within(std::chrono::milliseconds timeout, std::vector<Frame>* frames = nullptr) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      auto frame = read_frame(std::max(left, 0ms));
      if (frame) {
        if (frames != nullptr) frames->push_back(*frame);
        continue;
      }
      return frame.error() != boost::asio::error::timed_out;
    }
  }

 private:
  // Waits up to `timeout` for bytes and appends them.
  error_code receive(std::chrono::milliseconds timeout) {
    pollfd watched{socket_.native_handle(), POLLIN, 0};
    if (::poll(&watched, 1, static_cast<int>(timeout.count())) <= 0) return boost::asio::error::timed_out;
    char bytes[4096];
    error_code ec;
    const std::size_t got = socket_.read_some(boost::asio::buffer(bytes), ec);
    received_.append(bytes, got);
    return ec;
  }

  // A whole frame from the server (unmasked) at the front of what came.
  std::optional<Frame> take_frame() {
    if (received_.size() < 2) return std::nullopt;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received_[i]); };
    std::size_t header = 2;
    std::uint64_t length = byte(1) & 0x7F;
    if (length == 126) {
      if (received_.size() < 4) return std::nullopt;
      length = (byte(2) << 8) | byte(3);
      header = 4;
    } else if (length == 127) {
      if (received_.size() < 10) return std::nullopt;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
      header = 10;
    }
    if (received_.size() < header + length) return std::nullopt;
    Frame frame{byte(0) & 0x0Fu, received_.substr(header, length)};
    received_.erase(0, header + length);
    return frame;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string received_;
};

}  // namespace harborvale::relay::testing
