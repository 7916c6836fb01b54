// The query text of a relay opening request, as a stranger writes it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "harborvale/relay_address/relay_query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query(reinterpret_cast<const char*>(data), size);
  const auto parsed = harborvale::relay_address::parse_relay_query(query);
  // Whatever it admits with was taken from the text.
  if (parsed && parsed->node_secret && query.find(*parsed->node_secret) == std::string_view::npos) std::abort();
  if (parsed && parsed->session && query.find(*parsed->session) == std::string_view::npos) std::abort();
  return 0;
}
