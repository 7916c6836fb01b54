#pragma once

// Waiting for the X pointer to reach where an injected move should put it.
// Header only: its users link the X test helpers themselves.

#include <gtest/gtest.h>

#include <cstdlib>

#include "harborvale/platform/testing/x11_peek.hpp"
#include "harborvale/test_support/files.hpp"

namespace harborvale::test_support {

// Succeeds once the pointer of `display` is within `tolerance` pixels of
// `expected` on both axes; fails naming where it stayed when it does not get
// there in time.
inline testing::AssertionResult pointer_arrives(Display* display, platform::testing::ScreenPoint expected,
                                                int tolerance) {
  using platform::testing::pointer_position;
  const bool arrived = poll_until([&] {
    const auto now = pointer_position(display);
    return std::abs(now.x - expected.x) <= tolerance && std::abs(now.y - expected.y) <= tolerance;
  });
  if (arrived) return testing::AssertionSuccess();
  const auto now = pointer_position(display);
  return testing::AssertionFailure() << "pointer at " << now.x << "," << now.y << ", expected " << expected.x << ","
                                     << expected.y;
}

}  // namespace harborvale::test_support
