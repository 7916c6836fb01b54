#pragma once

// Tests that add addresses to lo (IPv6 /64s and /48s for the per-customer
// limits) do it in a network namespace of their own, so that nothing they
// add outlives them, however they end: the namespace goes with its last
// process. Taking one needs root (CI runs the tests as root).

#include <expected>
#include <string>
#include <vector>

namespace harborvale::test_support {

// Moves the calling thread, and so every thread and child process it starts
// from then on, into a fresh network namespace with lo up (127.0.0.1/8 and
// ::1 on it). Call it first in a test, before starting any thread or server.
// A second call does nothing. The error says why it could not be done, for
// GTEST_SKIP.
std::expected<void, std::string> enter_own_network();

// Adds each address to lo as a /128, in one `ip` run; call after
// enter_own_network. The error says what failed.
std::expected<void, std::string> add_loopback_addresses(const std::vector<std::string>& addresses);

// A random unique-local /48 prefix, written as its first three groups
// ("fd12:3456:789a"), to build a customer's addresses from.
std::string random_unique_local_48();

}  // namespace harborvale::test_support
