// Relay messages as a peer sends them: any bytes must decode or fail cleanly,
// and whatever decodes must encode to the size it claims and decode again to
// the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "harborvale/protocol/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace harborvale::protocol;
  const auto message = decode_control_message(std::span(data, size));
  if (!message) {
    (void)message.error().to_string();
    return 0;
  }
  const auto bytes = encode_control_message(*message);
  if (!bytes || bytes->size() != encoded_size(*message)) std::abort();
  const auto again = decode_control_message(*bytes);
  if (!again || *again != *message) std::abort();
  return 0;
}
