#pragma once

// A small HTTP/1.1 server with a pull interface: library threads accept
// connections and read requests into a queue; the program takes them one at a
// time with `next_request` and answers each through its `Request`.
//
// Each connection carries one request at a time: the next one is read only
// after the previous answer was written. A request is queued only once its
// body is complete (after the interim 100 when the client sent "Expect:
// 100-continue"), and an answer is handed to the connection to write, so the
// program thread never waits on a peer.

#include <chrono>
#include <cstddef>
#include <functional>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harborvale/addresses/trusted_proxies.hpp"
#include "harborvale/base/channel.hpp"

namespace harborvale::http {

// Connections open at once; further ones wait in the listen backlog. Each
// connection holds at most one request, so this also caps the requests
// waiting for the program.
inline constexpr std::size_t kMaxHttpConnections = 2048;
// Connections open at once from one client address; further ones are
// answered `too_many_connections_answer` and closed as soon as they are
// accepted, so one address cannot hold every slot. Every per-address share
// here also holds per customer (an IPv6 /48) at
// addresses::customer_allowance of it, so that one customer's many /64s
// count as a few addresses.
inline constexpr std::size_t kMaxHttpConnectionsPerAddress = 256;
// The same once more than half of kMaxHttpConnections are open: a few
// addresses at the full share would otherwise hold every slot, while with
// this one filling the rest takes dozens of addresses (or customers).
inline constexpr std::size_t kMaxHttpConnectionsPerAddressCrowded = 16;
// Larger bodies are refused unread, and the connection closes after the answer.
inline constexpr std::size_t kMaxHttpBodyBytes = 1024 * 1024;
// A body no larger than this is read in room of its connection's own and
// never waits behind others: every body the client sends is this small, and
// the connection cap bounds how many there are.
inline constexpr std::size_t kSmallBodyBytes = 16 * 1024;
// Larger bodies being read or waiting for the program, all connections
// together (chunked bodies count as the largest allowed). A connection whose
// body does not fit waits, unread, until others are answered.
inline constexpr std::size_t kMaxBufferedBodyBytes = 32 * 1024 * 1024;
// The most of that one client address may hold: one body of the largest
// size, so that filling the budget takes dozens of addresses; one customer
// holds at most addresses::customer_allowance of it.
inline constexpr std::size_t kMaxBufferedBodyBytesPerAddress = kMaxHttpBodyBytes;
// While the server is contended (a body waits for room, or more than half the
// connections are open), a body must keep arriving at this rate on average,
// counted from the end of a short grace after its head; a slower one is
// answered `slow_body_answer` and its room freed. An uncontended server lets
// a body take until the request deadline.
inline constexpr std::size_t kMinBodyBytesPerSecond = 4 * 1024;
inline constexpr std::chrono::milliseconds kBodyRateGrace{2000};
// How long a connection may take to send a request (head and body, or wait
// for room for its body) and to take its answer. A body still missing then is
// answered `slow_body_answer`.
inline constexpr std::chrono::milliseconds kHttpIoTimeout{30000};
// How long a request's head may take from its first byte to its blank line;
// a connection still sending its head then is closed.
inline constexpr std::chrono::milliseconds kHttpHeadTimeout{10000};
// How long an open connection may wait before the first byte of a request;
// the shorter one applies when more than half the connections are open.
inline constexpr std::chrono::milliseconds kHttpIdleTimeout{10000};
inline constexpr std::chrono::milliseconds kHttpCrowdedIdleTimeout{1000};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  unsigned status = 200;
  std::string body;
  // Left out of the answer when empty.
  std::string content_type;
  // Further headers of the program's own, such as Retry-After.
  HeaderList headers = {};
};

struct HttpServerOptions {
  std::size_t max_body_bytes = kMaxHttpBodyBytes;
  std::size_t small_body_bytes = kSmallBodyBytes;
  std::size_t max_connections = kMaxHttpConnections;
  std::size_t max_connections_per_address = kMaxHttpConnectionsPerAddress;
  std::size_t max_connections_per_address_crowded = kMaxHttpConnectionsPerAddressCrowded;
  std::size_t max_buffered_body_bytes = kMaxBufferedBodyBytes;
  std::size_t max_buffered_body_bytes_per_address = kMaxBufferedBodyBytesPerAddress;
  std::size_t min_body_bytes_per_second = kMinBodyBytesPerSecond;
  std::chrono::milliseconds body_rate_grace = kBodyRateGrace;
  std::chrono::milliseconds io_timeout = kHttpIoTimeout;
  std::chrono::milliseconds head_timeout = kHttpHeadTimeout;
  std::chrono::milliseconds idle_timeout = kHttpIdleTimeout;
  std::chrono::milliseconds crowded_idle_timeout = kHttpCrowdedIdleTimeout;
  int worker_threads = 2;
  // What the server answers by itself: to a request whose body came too
  // slowly or not in time, and to a connection beyond its address's share.
  // Either connection closes after it.
  Answer slow_body_answer = {408, {}, {}};
  Answer too_many_connections_answer = {503, {}, {}};
  // Peers whose requests count under the client address they name
  // (addresses::kClientAddressHeader), read with each request's head. Their
  // connections count only in all, not as one address.
  addresses::TrustedProxies trusted_proxies;
  // Called on a library thread with the I/O error's text when an answer
  // cannot be written; the connection is closed.
  std::function<void(std::string_view error)> on_send_failure;
};

struct BodyError {
  enum class Kind { TooLarge, ReadFailed };
  Kind kind;
  std::string message;
};

namespace detail {
class PeerConnection;
}

class Request {
 public:
  Request(std::shared_ptr<detail::PeerConnection> connection, std::string method, std::string target,
          HeaderList headers, std::string client_address);
  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  // A request dropped without an answer is answered with an empty 500.
  ~Request();

  // The method as sent ("GET", "POST", ...) and the request target as sent,
  // query string included.
  const std::string& method() const noexcept { return method_; }
  const std::string& target() const noexcept { return target_; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
  // The address of the peer that sent the request ("127.0.0.1", "::1"), or
  // empty when the socket no longer knows it.
  const std::string& peer_address() const;
  // The key the request counts under in every per-address limit: that of
  // the peer's address, or, from a trusted proxy, of the client it names
  // (addresses::TrustedProxies::client_key).
  const std::string& client_address() const noexcept { return client_address_; }

  // The whole body, read before the request was queued.
  std::expected<std::string, BodyError> read_body();

  // Hands the answer to the connection, which writes it while the caller goes
  // on; a failure to write goes to `on_send_failure`. A request is answered
  // once; later calls fail.
  std::expected<void, std::string> respond(Answer answer);

 private:
  void drop() noexcept;

  std::shared_ptr<detail::PeerConnection> connection_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  std::string client_address_;
  bool answered_ = false;
};

class HttpServer {
 public:
  // Resolves "host:port" (read by base::parse_bind_address; names are
  // resolved) and listens on the first address that can be bound. The error
  // is the address rule's or the socket's text.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(std::string_view address,
                                                                      HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Waits for the next complete request; nullopt once no more will come.
  // Requests must be answered or dropped before the server is destroyed.
  std::optional<Request> next_request();
  // As next_request, waiting at most `timeout`: Timeout when none came in
  // time, Disconnected once no more will come.
  std::expected<Request, base::RecvError> next_request_for(std::chrono::milliseconds timeout);

  std::uint16_t port() const noexcept;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harborvale::http
