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
// Larger bodies are refused unread, and the connection closes after the answer.
inline constexpr std::size_t kMaxHttpBodyBytes = 1024 * 1024;
// Bodies being read or waiting for the program, all connections together
// (chunked bodies count as the largest allowed). A connection whose body does
// not fit waits, unread, until others are answered.
inline constexpr std::size_t kMaxBufferedBodyBytes = 32 * 1024 * 1024;
// The most of that one client address may hold, so that a few addresses
// announcing large bodies cannot leave others waiting for room.
inline constexpr std::size_t kMaxBufferedBodyBytesPerAddress = kMaxBufferedBodyBytes / 8;
// A body must keep arriving at this rate on average, counted from the end of
// a short grace after its head; a slower one is dropped and its room freed.
inline constexpr std::size_t kMinBodyBytesPerSecond = 4 * 1024;
inline constexpr std::chrono::milliseconds kBodyRateGrace{2000};
// How long a connection may take to send a request (head and body, or wait
// for room for its body) and to take its answer.
inline constexpr std::chrono::milliseconds kHttpIoTimeout{30000};
// How long an open connection may wait before the first byte of a request;
// the shorter one applies when more than half the connections are open.
inline constexpr std::chrono::milliseconds kHttpIdleTimeout{10000};
inline constexpr std::chrono::milliseconds kHttpCrowdedIdleTimeout{1000};

struct HttpServerOptions {
  std::size_t max_body_bytes = kMaxHttpBodyBytes;
  std::size_t max_connections = kMaxHttpConnections;
  std::size_t max_buffered_body_bytes = kMaxBufferedBodyBytes;
  std::size_t max_buffered_body_bytes_per_address = kMaxBufferedBodyBytesPerAddress;
  std::size_t min_body_bytes_per_second = kMinBodyBytesPerSecond;
  std::chrono::milliseconds body_rate_grace = kBodyRateGrace;
  std::chrono::milliseconds io_timeout = kHttpIoTimeout;
  std::chrono::milliseconds idle_timeout = kHttpIdleTimeout;
  std::chrono::milliseconds crowded_idle_timeout = kHttpCrowdedIdleTimeout;
  int worker_threads = 2;
  // Peers whose requests count under the client address they name
  // (addresses::kClientAddressHeader), read with each request's head.
  addresses::TrustedProxies trusted_proxies;
  // Called on a library thread with the I/O error's text when an answer
  // cannot be written; the connection is closed.
  std::function<void(std::string_view error)> on_send_failure;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Answer {
  unsigned status = 200;
  std::string body;
  // Left out of the answer when empty.
  std::string content_type;
  // Further headers of the program's own, such as Retry-After.
  HeaderList headers = {};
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
