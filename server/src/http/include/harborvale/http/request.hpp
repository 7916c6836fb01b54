#pragma once

// One complete request as the program takes it from the server, and the
// answer it hands back. A request reaches the program with its body already
// read; answering hands the answer to the connection, which writes it while
// the program goes on.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace harborvale::http {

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

  // Whether the client has closed or reset the connection while the program
  // held this request: its answer would reach nobody.
  bool client_gone() const;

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

}  // namespace harborvale::http
