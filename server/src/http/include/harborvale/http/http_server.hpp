#pragma once

// A small HTTP/1.1 server with a pull interface: library threads accept
// connections and read requests into a queue; the program takes them one at a
// time with `next_request` and answers each through its `Request`.
//
// Each connection carries one request at a time: the next one is read only
// after the previous answer was written. A body is read before the request is
// queued, except when the client sent "Expect: 100-continue": then the interim
// 100 goes out, and the body is read, when the program first asks for it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harborvale::http {

struct HttpServerOptions {
  // Larger bodies are refused unread, and the connection closes after the answer.
  std::size_t max_body_bytes = 1024 * 1024;
  // How long a connection may stay silent while a request is awaited or read,
  // and how long an answer may take to write.
  std::chrono::milliseconds io_timeout{30000};
  int worker_threads = 2;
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
class Connection;
}

class Request {
 public:
  Request(std::shared_ptr<detail::Connection> connection, std::string method, std::string target,
          HeaderList headers);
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

  // The whole body; the first call may wait for the client to send it. Later
  // calls return the same result.
  std::expected<std::string, BodyError> read_body();

  // Writes the answer and waits until it is sent; an I/O failure comes back as
  // its text. A request is answered once; later calls fail.
  std::expected<void, std::string> respond(Answer answer);

 private:
  void drop() noexcept;

  std::shared_ptr<detail::Connection> connection_;
  std::string method_;
  std::string target_;
  HeaderList headers_;
  bool answered_ = false;
};

class HttpServer {
 public:
  // Resolves "host:port" ("[v6]:port" too; names are resolved) and listens on
  // the first address that can be bound. The error is the socket's text.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(std::string_view address,
                                                                      HttpServerOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Waits for the next complete request; nullopt once no more will come.
  // Requests must be answered or dropped before the server is destroyed.
  std::optional<Request> next_request();

  std::uint16_t port() const noexcept;

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harborvale::http
