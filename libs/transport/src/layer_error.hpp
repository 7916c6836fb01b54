#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace harborvale::transport {

// The display text of a connection failure or read failure, in the forms
// "IO error: {}", "TLS error: {}", "WebSocket protocol error: {}" and
// "Space limit exceeded: {}".
std::string layer_error_text(const boost::system::error_code& ec);

}  // namespace harborvale::transport
