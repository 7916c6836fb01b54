#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string_view>

namespace harborvale::transport {

// The PEM root certificates built into the program (a generated source).
std::string_view builtin_root_certificates();

// One client context for the whole process: peer verification on, trusting
// exactly the built-in roots, never the operating system's store.
boost::asio::ssl::context& tls_client_context();

// True when `host` can be a TLS server name: an IP address or a DNS name.
bool is_valid_server_name(std::string_view host);

}  // namespace harborvale::transport
