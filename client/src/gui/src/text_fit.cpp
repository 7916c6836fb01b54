#include "text_fit.hpp"

#include <vector>

#include "harborvale/base/text.hpp"

namespace harborvale::gui {

std::string fit_with_ellipsis(std::string_view text, float max_width, const MeasureText& measure) {
  if (measure(text) <= max_width) return std::string(text);
  // Where each character ends; a broken sequence counts byte by byte.
  std::vector<std::size_t> ends;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = base::decode_utf8_char(text.substr(at));
    at += c ? c->length : 1;
    ends.push_back(at);
  }
  const auto candidate = [&](std::size_t characters) {
    std::string shown(base::trim_end(text.substr(0, characters == 0 ? 0 : ends[characters - 1])));
    shown += kEllipsis;
    return shown;
  };
  // The widest beginning that fits: widths only grow with more characters.
  std::size_t low = 0, high = ends.size();
  while (low < high) {
    const std::size_t middle = (low + high + 1) / 2;
    if (measure(candidate(middle)) <= max_width) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  std::string fitted = candidate(low);
  if (measure(fitted) <= max_width) return fitted;
  return {};
}

}  // namespace harborvale::gui
