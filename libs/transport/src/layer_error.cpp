/*
 * Maps a Boost error code from connecting or reading to one of four display prefixes, testing
 * exact codes before whole categories, so that websocket::error::message_too_big, for example,
 * reports a space limit rather than a protocol error.
 */
#include "layer_error.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket/error.hpp>

namespace harborvale::transport {

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

bool same_category(const boost::system::error_code& ec, const boost::system::error_code& example) {
  return ec.category() == example.category();
}

}  // namespace

std::string layer_error_text(const boost::system::error_code& ec) {
  // The peer ended the TCP stream without a WebSocket close frame.
  if (ec == boost::asio::error::eof || ec == http::error::end_of_stream) {
    return "WebSocket protocol error: Connection reset without closing handshake";
  }
  if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow ||
      ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow) {
    return fmt::format("Space limit exceeded: {}", ec.message());
  }
  if (same_category(ec, boost::asio::error::ssl_errors()) || same_category(ec, boost::asio::ssl::error::stream_truncated)) {
    return fmt::format("TLS error: {}", ec.message());
  }
  // Any other WebSocket or HTTP error, such as a bad handshake response, lands here; codes outside
  // these categories fall back to "IO error".
  if (same_category(ec, websocket::error::closed) || same_category(ec, http::error::bad_version)) {
    return fmt::format("WebSocket protocol error: {}", ec.message());
  }
  return fmt::format("IO error: {}", ec.message());
}

}  // namespace harborvale::transport
