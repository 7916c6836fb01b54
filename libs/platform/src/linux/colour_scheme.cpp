#include "harborvale/platform/colour_scheme.hpp"

namespace harborvale::platform {

// The freedesktop settings portal holds the preference, but reaching it takes
// a D-Bus client this build does not carry, and X11 itself has no such
// setting; callers fall back to their default.
std::optional<ColourScheme> desktop_colour_scheme() { return std::nullopt; }

}  // namespace harborvale::platform
