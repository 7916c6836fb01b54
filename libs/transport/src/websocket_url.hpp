#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace harborvale::transport {

// What a ws:// or wss:// URL says about the connection to open.
struct WebSocketUrl {
  bool secure = false;
  std::string host;         // without the brackets of an IPv6 literal
  std::string port;         // decimal; 80 or 443 when the URL names none
  std::string host_header;  // the authority as written, without user info
  std::string target;       // path and query; "/" when the URL has no path
};

// Errors are the transport's display texts: "URL error: {}" for a URL that
// names no usable scheme or host, "HTTP format error: {}" for one that is not
// a URL at all.
std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url);

}  // namespace harborvale::transport
