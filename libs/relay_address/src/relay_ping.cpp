/*
 * Parses the ping-interval setting into seconds, refusing anything but plain decimal digits in the
 * range 1 to kMaxRelayPingInterval, with one fixed message for every refusal.
 */
#include "harborvale/relay_address/relay_ping.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "harborvale/base/text.hpp"

namespace harborvale::relay_address {

std::expected<std::chrono::seconds, std::string> parse_relay_ping_seconds(std::string_view value) {
  // Digits only: the shared number reader would also take a leading '+'.
  const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
  const auto seconds = digits ? base::parse_u64(value) : std::nullopt;
  // "0" and "3601" are refused, while "1" and "3600" are accepted; the message quotes the raw
  // value, so an empty or signed value is shown as given.
  if (!seconds || *seconds < 1 || *seconds > static_cast<std::uint64_t>(kMaxRelayPingInterval.count())) {
    return std::unexpected(
        fmt::format("invalid HARBORVALE_RELAY_PING_SECONDS: \"{}\" is not a whole number of seconds from 1 to {}",
                    value, kMaxRelayPingInterval.count()));
  }
  return std::chrono::seconds(*seconds);
}

}  // namespace harborvale::relay_address
