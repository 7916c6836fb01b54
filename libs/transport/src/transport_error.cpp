/*
 * Turns a TransportError into its display text, adding the stored detail for the kinds that carry
 * one.
 */
#include "harborvale/transport/transport_error.hpp"

namespace harborvale::transport {

std::string TransportError::to_string() const {
  switch (kind_) {
    case Kind::ConnectionFailed: return fmt::format("connection failed: {}", detail_);
    case Kind::NotConnected: return "not connected";
    case Kind::SendFailed: return fmt::format("send failed: {}", detail_);
    case Kind::ReceiveFailed: return fmt::format("receive failed: {}", detail_);
    case Kind::InvalidPayload: return fmt::format("invalid payload: {}", detail_);
    case Kind::Timeout: return "timeout";
    case Kind::ConnectionClosed: return "connection closed";
  }
  // Reached only if kind_ holds a value outside the listed kinds; the text is then empty.
  return {};
}

}  // namespace harborvale::transport
