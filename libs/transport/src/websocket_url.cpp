/*
 * Splits a ws or wss URL into what the connection needs: whether to use TLS, the host to resolve,
 * the port as decimal text, the Host header value and the request target. Errors come back as
 * text, prefixed "HTTP format error: " for malformed input and "URL error: " for a wrong scheme or
 * a missing host.
 */
#include "websocket_url.hpp"

#include <algorithm>
#include <cctype>

#include "harborvale/base/text.hpp"

namespace harborvale::transport {

namespace {

std::unexpected<std::string> format_error(std::string_view detail) {
  return std::unexpected("HTTP format error: " + std::string(detail));
}

std::unexpected<std::string> url_error(std::string_view detail) {
  return std::unexpected("URL error: " + std::string(detail));
}

// RFC 3986: a URI holds printable ASCII other than space and a few delimiters.
bool is_uri_char(unsigned char c) {
  return c > 0x20 && c < 0x7f && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_scheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; });
}

}  // namespace

std::expected<WebSocketUrl, std::string> parse_websocket_url(std::string_view url) {
  // Every byte is checked first, so spaces, control bytes and non-ASCII bytes fail before any
  // splitting.
  if (!std::all_of(url.begin(), url.end(), [](unsigned char c) { return is_uri_char(c); })) {
    return format_error("invalid uri character");
  }
  const auto separator = url.find("://");
  if (separator == std::string_view::npos) return format_error("invalid format");
  std::string scheme(url.substr(0, separator));
  if (!is_scheme(scheme)) return format_error("invalid scheme");
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });

  const auto rest = url.substr(separator + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path_and_query = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  // The fragment never goes into the request target.
  path_and_query = path_and_query.substr(0, path_and_query.find('#'));

  if (scheme != "ws" && scheme != "wss") return url_error("URL scheme not supported");
  // User information before the last '@' is dropped.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return url_error("No host name in the URL");

  std::string_view host;
  std::string_view port;
  bool has_port = false;
  // A bracketed IPv6 literal: "[::1]:9000" gives host "::1" and port "9000", where its colons
  // would otherwise be taken for the port separator.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return format_error("invalid authority");
    host = authority.substr(1, close - 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return format_error("invalid authority");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    const auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (host.empty()) return url_error("URL contains empty host name");

  WebSocketUrl parsed;
  parsed.secure = scheme == "wss";
  parsed.host = std::string(host);
  if (has_port && !port.empty()) {
    // A leading plus is rejected here, before parse_u64 sees it.
    const auto number = port.front() == '+' ? std::nullopt : base::parse_u64(port);
    // Only 0 to 65535 pass, and the port is stored as the parsed number's decimal text.
    if (!number || *number > 65535) return format_error("invalid port");
    parsed.port = std::to_string(*number);
  } else {
    parsed.port = parsed.secure ? "443" : "80";
  }
  // The Host header keeps the authority as written after any user information, brackets and port
  // included.
  parsed.host_header = std::string(authority);
  parsed.target = path_and_query.empty() || path_and_query.front() != '/' ? "/" + std::string(path_and_query)
                                                                           : std::string(path_and_query);
  return parsed;
}

}  // namespace harborvale::transport
