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
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "harborvale/addresses/trusted_proxies.hpp"
#include "harborvale/base/channel.hpp"
#include "harborvale/http/http_limits.hpp"
#include "harborvale/http/request.hpp"

namespace harborvale::http {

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
  std::chrono::milliseconds body_room_wait = kBodyRoomWait;
  std::chrono::milliseconds io_timeout = kHttpIoTimeout;
  std::chrono::milliseconds head_timeout = kHttpHeadTimeout;
  std::chrono::milliseconds idle_timeout = kHttpIdleTimeout;
  std::chrono::milliseconds crowded_idle_timeout = kHttpCrowdedIdleTimeout;
  // Descriptors left to the rest of the process: max_connections is lowered
  // at bind to the descriptor limit less these.
  std::size_t reserved_descriptors = kHttpReservedDescriptors;
  int worker_threads = 2;
  // What the server answers by itself: to a request whose body came too
  // slowly or not in time, to one whose body found no room in time, and to
  // a connection beyond its address's share. Each connection closes after it.
  Answer slow_body_answer = {408, {}, {}};
  Answer body_room_answer = {503, {}, {}, {{"Retry-After", std::to_string(kBodyRoomRetryAfter.count())}}};
  Answer too_many_connections_answer = {503, {}, {}};
  // Peers whose requests count under the client address they name
  // (addresses::kClientAddressHeader), read with each request's head. Their
  // connections count only in all, not as one address.
  addresses::TrustedProxies trusted_proxies;
  // Called on a library thread with the client's address key and the I/O
  // error's text when an answer cannot be written; the connection is closed.
  std::function<void(std::string_view client, std::string_view error)> on_send_failure;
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
