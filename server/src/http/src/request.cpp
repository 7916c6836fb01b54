/*
 * Request holds a shared handle to its connection and sees that each request is answered once:
 * respond, or otherwise drop on destruction or reassignment, hands the answer to the connection.
 * answered_ gates respond and read_body alike, and moves pass it on so only one object can answer.
 */
#include "harborvale/http/request.hpp"

#include <boost/beast/core/string.hpp>

#include "peer_connection.hpp"

namespace harborvale::http {

Request::Request(std::shared_ptr<detail::PeerConnection> connection, std::string method, std::string target,
                 HeaderList headers, std::string client_address)
    : connection_(std::move(connection)),
      method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      client_address_(std::move(client_address)) {}

// Names compare without case and the first match in list order wins, so a repeated header yields
// its first value.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

const std::string& Request::peer_address() const {
  // A request without a connection, such as a moved-from one, reports an empty address through
  // this shared empty string.
  static const std::string unknown;
  return connection_ ? connection_->peer_address() : unknown;
}

Request::Request(Request&& other) noexcept
    : connection_(std::move(other.connection_)),
      method_(std::move(other.method_)),
      target_(std::move(other.target_)),
      headers_(std::move(other.headers_)),
      client_address_(std::move(other.client_address_)),
      answered_(std::exchange(other.answered_, true)) {}

Request& Request::operator=(Request&& other) noexcept {
  if (this != &other) {
    // The request being overwritten is answered first, or its connection would lose it unanswered.
    drop();
    connection_ = std::move(other.connection_);
    method_ = std::move(other.method_);
    target_ = std::move(other.target_);
    headers_ = std::move(other.headers_);
    client_address_ = std::move(other.client_address_);
    answered_ = std::exchange(other.answered_, true);
  }
  return *this;
}

Request::~Request() { drop(); }

void Request::drop() noexcept {
  // An unanswered request gets an empty 500; passing false keeps this answer's write failures away
  // from on_send_failure.
  if (connection_ && !answered_) {
    answered_ = true;
    try {
      connection_->respond(Answer{500, {}, {}}, false);
    } catch (...) {
      // Out of memory while giving up on a request: the connection just ends.
    }
  }
}

// A request with no connection counts as gone.
bool Request::client_gone() const { return !connection_ || connection_->client_gone(); }

std::expected<std::string, BodyError> Request::read_body() {
  // Once answered, the connection may already be reading its next request.
  if (answered_) return std::unexpected(BodyError{BodyError::Kind::ReadFailed, "request already answered"});
  return connection_->read_body();
}

std::expected<void, std::string> Request::respond(Answer answer) {
  if (answered_) return std::unexpected(std::string("request already answered"));
  // Set before the call, so even if respond throws the request stays answered and drop sends
  // nothing more.
  answered_ = true;
  connection_->respond(std::move(answer), true);
  return {};
}

}  // namespace harborvale::http
