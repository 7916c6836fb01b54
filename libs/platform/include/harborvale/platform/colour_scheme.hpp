#pragma once

// The desktop's light or dark preference, for the window's colours.

#include <optional>

namespace harborvale::platform {

enum class ColourScheme { Light, Dark };

// The user's current preference when the platform states one; cheap enough to
// ask once a frame. Nothing when the platform has no such setting or it cannot
// be read.
std::optional<ColourScheme> desktop_colour_scheme();

}  // namespace harborvale::platform
