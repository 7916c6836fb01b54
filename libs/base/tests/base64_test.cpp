#include <gtest/gtest.h>

#include "harborvale/base/base64.hpp"

#include <vector>

namespace harborvale::base {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(Base64, EncodesEachFormAndDecodesBack) {
  const struct {
    std::string_view plain;
    Base64Form form;
    std::string_view text;
  } cases[] = {
      {"", Base64Form::Padded, ""},
      {"f", Base64Form::Padded, "Zg=="},
      {"fo", Base64Form::Padded, "Zm8="},
      {"foo", Base64Form::Padded, "Zm9v"},
      {"foob", Base64Form::Unpadded, "Zm9vYg"},
      {"\xfb\xff", Base64Form::Unpadded, "+/8"},
      {"\xfb\xff", Base64Form::Url, "-_8"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain), c.form), c.text);
    EXPECT_EQ(base64_decode(c.text, c.form), bytes_of(c.plain)) << c.text;
  }
}

TEST(Base64, RefusesNonCanonicalText) {
  const std::pair<std::string_view, Base64Form> rejects[] = {
      {"Zg", Base64Form::Padded},        // padding missing
      {"Zg=", Base64Form::Padded},       // padding short
      {"Zh==", Base64Form::Padded},      // stray bits in the last character
      {"Zm9v\n", Base64Form::Padded},    // white space
      {"Z===", Base64Form::Padded},      // too much padding
      {"Zg==", Base64Form::Unpadded},    // padding where none belongs
      {"Z", Base64Form::Unpadded},       // a lone character
      {"-_8", Base64Form::Unpadded},     // URL alphabet in the standard form
      {"+/8", Base64Form::Url},          // standard alphabet in the URL form
  };
  for (const auto& [text, form] : rejects) EXPECT_FALSE(base64_decode(text, form).has_value()) << text;
}

}  // namespace
}  // namespace harborvale::base
