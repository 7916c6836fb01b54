#pragma once

// How often relay connections ping, as both programs read it from
// HARBORVALE_RELAY_PING_SECONDS, so that the server and its clients agree on
// what a valid value is and say the same when it is not.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace harborvale::relay_address {

// How often relay connections ping when HARBORVALE_RELAY_PING_SECONDS is not set.
inline constexpr std::chrono::seconds kDefaultRelayPingInterval{30};

// The receive deadline that goes with a ping interval, on both ends of a relay
// connection: two and a half intervals, so one Ping may be lost and the next
// answered late.
constexpr std::chrono::milliseconds relay_receive_deadline(std::chrono::milliseconds ping_interval) {
  return ping_interval * 5 / 2;
}

// The most HARBORVALE_RELAY_PING_SECONDS may say: an hour.
inline constexpr std::chrono::seconds kMaxRelayPingInterval{3600};

// Reads a whole number of seconds from 1 to 3600, decimal digits only. Error:
// "invalid HARBORVALE_RELAY_PING_SECONDS: "{value}" is not a whole number of
// seconds from 1 to 3600".
std::expected<std::chrono::seconds, std::string> parse_relay_ping_seconds(std::string_view value);

}  // namespace harborvale::relay_address
