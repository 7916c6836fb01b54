#pragma once

// Texts whose length the window does not choose (statuses, error texts) are
// shortened to the room they have and end with an ellipsis, never cut mid-glyph.

#include <functional>
#include <string>
#include <string_view>

namespace harborvale::gui {

inline constexpr std::string_view kEllipsis = "\u2026";

// The width of a text as it would be drawn.
using MeasureText = std::function<float(std::string_view)>;

// `text` whole when it fits in `max_width`; otherwise its longest beginning
// that fits together with "…", cut between characters and without the spaces
// before the cut; "…" alone, or nothing, when even that does not fit.
std::string fit_with_ellipsis(std::string_view text, float max_width, const MeasureText& measure);

// Whether `shown` is a shortened `whole`. Its length says nothing: "…" takes
// three bytes, so a cut of three one-byte characters keeps the length.
inline bool is_shortened(std::string_view whole, std::string_view shown) { return shown != whole; }

}  // namespace harborvale::gui
