/*
 * Tests append_string escaping and the Writer's compact and pretty output, using one write_profile
 * routine so both styles serialize the same calls. The profile is written with and without peers
 * to cover both empty and filled arrays.
 */
#include "harborvale/json/writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harborvale::json {
namespace {

TEST(WriterEscaping, OnlyQuoteBackslashAndControlCharacters) {
  std::string out;
  // Slash, DEL, é and the U+2028 bytes pass through unchanged; only the quote, backslash and bytes
  // below 0x20 are escaped.
  append_string(out, "q\" b\\ /\b\f\n\r\t\x01\x1f\x7f é\xE2\x80\xA8");
  EXPECT_EQ(out, "\"q\\\" b\\\\ /\\b\\f\\n\\r\\t\\u0001\\u001f\x7f é\xE2\x80\xA8\"");

  std::string nul;
  // The length is given explicitly so the embedded NUL reaches append_string.
  append_string(nul, std::string("a\0b", 3));
  EXPECT_EQ(nul, "\"a\\u0000b\"");

  std::string invalid;
  // The literal is split so "b" is not read as part of the \xff escape.
  append_string(invalid, "a\xff" "b");
  EXPECT_EQ(invalid, "\"a\xEF\xBF\xBD" "b\"");
}

void write_profile(Writer& w, bool with_peers) {
  w.begin_object();
  w.key("remote_id").number(std::uint64_t{123456789});
  w.key("password").null();
  w.key("recent_peers").begin_array();
  // Calls chain because each Writer method returns the writer.
  if (with_peers) w.begin_object().key("remote_id").number(std::uint64_t{1}).key("neg").number(std::int64_t{-5}).end_object();
  w.end_array();
  w.key("favorite_remote_ids").begin_array();
  if (with_peers) w.number(std::uint64_t{2}).number(std::uint64_t{3});
  w.end_array();
  w.key("ok").boolean(true);
  w.end_object();
}

TEST(Writer, CompactHasNoWhiteSpace) {
  Writer w;
  write_profile(w, true);
  EXPECT_EQ(w.text(),
            R"({"remote_id":123456789,"password":null,"recent_peers":[{"remote_id":1,"neg":-5}],)"
            R"("favorite_remote_ids":[2,3],"ok":true})");
}

TEST(Writer, PrettyIndentsTwoSpacesAndKeepsEmptyArraysOnTheKeyLine) {
  Writer empty(Writer::Style::Pretty);
  write_profile(empty, false);
  EXPECT_EQ(empty.text(),
            "{\n  \"remote_id\": 123456789,\n  \"password\": null,\n  \"recent_peers\": [],\n"
            "  \"favorite_remote_ids\": [],\n  \"ok\": true\n}");

  Writer full(Writer::Style::Pretty);
  write_profile(full, true);
  EXPECT_EQ(full.text(),
            "{\n  \"remote_id\": 123456789,\n  \"password\": null,\n  \"recent_peers\": [\n    {\n"
            "      \"remote_id\": 1,\n      \"neg\": -5\n    }\n  ],\n  \"favorite_remote_ids\": [\n    2,\n    3\n"
            "  ],\n  \"ok\": true\n}");
}

}  // namespace
}  // namespace harborvale::json
