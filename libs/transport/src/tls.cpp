/*
 * Builds the one TLS client context of the process and checks whether a host string can be used as
 * a TLS server name.
 */
#include "tls.hpp"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>

namespace harborvale::transport {

boost::asio::ssl::context& tls_client_context() {
  // A function-local static is initialised once, on the first call, even when several threads call
  // at once.
  static boost::asio::ssl::context context = [] {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    const auto roots = builtin_root_certificates();
    c.add_certificate_authority(boost::asio::buffer(roots.data(), roots.size()));
    return c;
  }();
  return context;
}

bool is_valid_server_name(std::string_view host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  if (!ec) return true;
  // One trailing dot is dropped: "example.com." is checked as "example.com".
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    // Each label is 1 to 63 characters and neither begins nor ends with a hyphen; "a..b" fails on
    // its empty label.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    if (!std::all_of(label.begin(), label.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; })) {
      return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace harborvale::transport
