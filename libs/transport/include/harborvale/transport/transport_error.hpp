#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace harborvale::transport {

// What a transport operation reports. `to_string` is the text callers show.
class TransportError {
 public:
  enum class Kind {
    ConnectionFailed,  // "connection failed: {}"
    NotConnected,      // "not connected"
    SendFailed,        // "send failed: {}"
    ReceiveFailed,     // "receive failed: {}"
    InvalidPayload,    // "invalid payload: {}"
    Timeout,           // "timeout"
    ConnectionClosed,  // "connection closed"
  };

  static TransportError connection_failed(std::string detail) {
    return TransportError(Kind::ConnectionFailed, std::move(detail));
  }
  static TransportError not_connected() { return TransportError(Kind::NotConnected, {}); }
  static TransportError send_failed(std::string detail) { return TransportError(Kind::SendFailed, std::move(detail)); }
  static TransportError receive_failed(std::string detail) {
    return TransportError(Kind::ReceiveFailed, std::move(detail));
  }
  static TransportError invalid_payload(std::string detail) {
    return TransportError(Kind::InvalidPayload, std::move(detail));
  }
  static TransportError timeout() { return TransportError(Kind::Timeout, {}); }
  static TransportError connection_closed() { return TransportError(Kind::ConnectionClosed, {}); }

  Kind kind() const noexcept { return kind_; }
  // The text inside the display text; empty for the kinds without one.
  const std::string& detail() const noexcept { return detail_; }
  std::string to_string() const;

  friend bool operator==(const TransportError&, const TransportError&) = default;

 private:
  TransportError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace harborvale::transport

template <>
struct fmt::formatter<harborvale::transport::TransportError> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const harborvale::transport::TransportError& e, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
