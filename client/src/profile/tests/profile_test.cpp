/*
 * Tests the profile's load and save cycle against real files in a temporary folder that APPDATA
 * points to. The tests cover creation on first load, the exact JSON layout, owner-only
 * permissions, normalising without rewriting, drawing and keeping a node secret, sealed passwords,
 * and errors that leave the file untouched. The remote ID arithmetic is checked on its own with
 * fixed inputs.
 */
#include <harborvale/profile/profile.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include <harborvale/crypto/secrets.hpp>

#include "harborvale/test_support/files.hpp"

namespace harborvale::profile {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::StartsWith;

// Each test gets its own temporary folder; APPDATA is pointed at it so that profile_path resolves
// to file(), and COMPUTERNAME fixes the name a new profile takes.
class ProfileTest : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("APPDATA", dir_.c_str(), 1);
    ::setenv("COMPUTERNAME", "desk", 1);
  }

  fs::path file() const { return dir_ / "Harborvale" / "node-profile.json"; }
  std::string file_text() const { return test_support::read_file(file()); }
  // Writes raw bytes in binary mode, so tests can plant hand-written JSON or invalid UTF-8 exactly
  // as given.
  void write_file(std::string_view text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }

  // temp_ is declared before dir_ because members are initialised in declaration order, and dir_
  // reads temp_.path().
  const test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
};

TEST_F(ProfileTest, FirstLoadCreatesTheFileAndLaterLoadsKeepIt) {
  const auto created = load_or_create_profile();
  ASSERT_TRUE(created) << created.error();
  EXPECT_GE(created->remote_id, 100000000U);
  EXPECT_LE(created->remote_id, 999999999U);
  EXPECT_EQ(created->display_name, "desk");
  EXPECT_FALSE(created->require_password);
  EXPECT_TRUE(crypto::node_secret_digest(created->node_secret)) << created->node_secret;
  const std::string text = file_text();
  EXPECT_THAT(text, StartsWith(fmt::format("{{\n"
                                           "  \"remote_id\": {},\n"
                                           "  \"display_name\": \"desk\",\n"
                                           "  \"require_password\": false,\n"
                                           "  \"password\": null,\n"
                                           "  \"recent_peers\": [],\n"
                                           "  \"favorite_remote_ids\": [],\n"
                                           "  \"node_secret\": \"",
                                           created->remote_id)));
  EXPECT_THAT(text, testing::EndsWith("\"\n}"));
  EXPECT_THAT(text, Not(HasSubstr(created->node_secret)));

  ::setenv("COMPUTERNAME", "renamed", 1);
  const auto again = load_or_create_profile();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *created);
}

TEST_F(ProfileTest, NewDisplayNameComesFromTheEnvironment) {
  struct Case {
    const char* computer;
    const char* host;
    const char* expected;
  };
  // An empty COMPUTERNAME still wins over HOSTNAME and gives an empty name; only when both are
  // unset does the fixed name apply.
  for (const Case& c : {Case{"", "h", ""}, Case{nullptr, "h", "h"}, Case{nullptr, nullptr, "remote-machine"}}) {
    // Removing the folder makes each case create a fresh profile.
    fs::remove_all(dir_ / "Harborvale");
    c.computer ? ::setenv("COMPUTERNAME", c.computer, 1) : ::unsetenv("COMPUTERNAME");
    c.host ? ::setenv("HOSTNAME", c.host, 1) : ::unsetenv("HOSTNAME");
    const auto created = load_or_create_profile();
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->display_name, c.expected);
  }
}

TEST(RemoteIdTest, AlwaysNineDigits) {
  constexpr auto kMaxMs = std::numeric_limits<std::uint64_t>::max();
  constexpr auto kMaxPid = std::numeric_limits<std::uint32_t>::max();
  struct Case {
    std::uint64_t ms;
    std::uint32_t pid;
    std::uint64_t expected;
  };
  // Worked cases: 900000000 wraps to 100000000, and 65536 XOR (1 << 16) is 0, which gives
  // 100000000. The pid is widened before the shift, so its high bits survive in the maximum cases.
  for (const Case& c : {Case{0, 0, 100000000}, Case{899999999, 0, 999999999}, Case{900000000, 0, 100000000},
                        Case{0, 1, 100065536}, Case{65536, 1, 100000000}, Case{kMaxMs, 0, kMaxMs % 900000000 + 100000000},
                        Case{kMaxMs, kMaxPid, (kMaxMs ^ (std::uint64_t{kMaxPid} << 16)) % 900000000 + 100000000},
                        Case{0, kMaxPid, (std::uint64_t{kMaxPid} << 16) % 900000000 + 100000000}}) {
    EXPECT_EQ(draw_remote_id(c.ms, c.pid), c.expected) << c.ms << " " << c.pid;
  }
}

TEST_F(ProfileTest, SaveWritesTheFixedLayout) {
  // Aggregate order: ID, name, require_password, password, recent peers, favourites. node_secret
  // stays empty, so the saved layout ends after the favourites with no node_secret key.
  LocalNodeProfile node{123456789, "Sala \"A\"\n\u00e9", false, std::nullopt, {{5, 1700000000000}, {6, 7}}, {1, 2}};
  ASSERT_TRUE(save_profile(node));
  EXPECT_EQ(file_text(),
            "{\n"
            "  \"remote_id\": 123456789,\n"
            "  \"display_name\": \"Sala \\\"A\\\"\\n\u00e9\",\n"
            "  \"require_password\": false,\n"
            "  \"password\": null,\n"
            "  \"recent_peers\": [\n"
            "    {\n"
            "      \"remote_id\": 5,\n"
            "      \"last_connected_unix_ms\": 1700000000000\n"
            "    },\n"
            "    {\n"
            "      \"remote_id\": 6,\n"
            "      \"last_connected_unix_ms\": 7\n"
            "    }\n"
            "  ],\n"
            "  \"favorite_remote_ids\": [\n"
            "    1,\n"
            "    2\n"
            "  ]\n"
            "}");
  // Loading gives the record a node secret of its own and keeps it.
  const auto loaded = load_or_create_profile().value();
  // The file had no secret, so the load draws one and saves it; the second load must return that
  // same secret.
  EXPECT_TRUE(crypto::node_secret_digest(loaded.node_secret));
  node.node_secret = loaded.node_secret;
  EXPECT_EQ(loaded, node);
  EXPECT_EQ(load_or_create_profile().value(), node);
  // No staging file is left beside the profile.
  for (const auto& entry : fs::directory_iterator(file().parent_path())) {
    EXPECT_FALSE(entry.path().string().ends_with(".tmp")) << entry.path();
  }
}

TEST_F(ProfileTest, TheFileStaysOwnerOnlyAcrossSaves) {
  LocalNodeProfile node{123456789, "n", false, std::nullopt, {}, {}};
  for (int save = 0; save < 2; ++save) {
    ASSERT_TRUE(save_profile(node));
    // Masking with perms::all compares only the permission bits; each save sets owner-only on the
    // staging file before the rename, which undoes the loosening done by hand.
    EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
        << "save " << save;
    // Loosened by hand in between: the next save tightens it again.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    node.recent_peers.push_back({5, 7});
  }
}

// remote_id 0 is kept, because normalising drops zero IDs only from the lists. The favourites [5,
// 0, 3, 5] become [3, 5], the peer with ID 0 is dropped, and the unknown "extra" key is skipped.
TEST_F(ProfileTest, LoadNormalisesWithoutRewriting) {
  // The node secret is written here in plain text, which is read as it stands.
  const std::string text =
      R"({"favorite_remote_ids": [5, 0, 3, 5], "extra": {"x": [1]}, "remote_id": 0, "display_name": "n",
          "node_secret": "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3",
          "require_password": true,
          "recent_peers": [{"remote_id": 9, "last_connected_unix_ms": 1}, {"last_connected_unix_ms": 2, "remote_id": 0},
                           {"remote_id": 4, "last_connected_unix_ms": 3}]}  )";
  write_file(text);
  const auto node = load_or_create_profile();
  ASSERT_TRUE(node) << node.error();
  EXPECT_EQ(node->remote_id, 0U);
  EXPECT_EQ(node->favorite_remote_ids, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(node->recent_peers, (std::vector<RecentPeer>{{9, 1}, {4, 3}}));
  EXPECT_EQ(node->password, std::nullopt);
  EXPECT_EQ(node->node_secret, "AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
  // Normalising happened only in memory, and the plain secret was usable, so nothing was saved and
  // the file is byte for byte the same.
  EXPECT_EQ(file_text(), text);

  // Saving rewrites from the record, so keys the record does not hold are gone.
  ASSERT_TRUE(save_profile(*node));
  EXPECT_THAT(file_text(), Not(HasSubstr("extra")));
}

TEST_F(ProfileTest, OptionalKeysMayBeLeftOut) {
  write_file(R"({"remote_id": 7, "display_name": "", "require_password": false})");
  const auto node = load_or_create_profile();
  ASSERT_TRUE(node) << node.error();
  // Omitted password, recent_peers and favorite_remote_ids read as absent or empty; the expected
  // record reuses the secret drawn during this load.
  EXPECT_EQ(*node, (LocalNodeProfile{7, "", false, std::nullopt, {}, {}, node->node_secret}));
}

TEST_F(ProfileTest, AProfileWithoutAUsableNodeSecretGetsOneSavedAtOnce) {
  // As the previous release wrote it, with a password; then a secret this user cannot open.
  LocalNodeProfile old{222222222, "old", true, "pw", {{5, 6}}, {7}};
  ASSERT_TRUE(save_profile(old));
  ASSERT_THAT(file_text(), Not(HasSubstr("node_secret")));
  const auto upgraded = load_or_create_profile();
  ASSERT_TRUE(upgraded) << upgraded.error();
  EXPECT_TRUE(crypto::node_secret_digest(upgraded->node_secret));
  old.node_secret = upgraded->node_secret;
  EXPECT_EQ(*upgraded, old);
  EXPECT_THAT(file_text(), HasSubstr("\"node_secret\": \""));
  // The new secret is written sealed, so its plain text does not appear in the file.
  EXPECT_THAT(file_text(), Not(HasSubstr(upgraded->node_secret)));
  EXPECT_EQ(load_or_create_profile().value(), old);

  // This value is valid Base64 but does not unprotect, so it stays as written; the load then
  // replaces it with a fresh secret, and a second load keeps that one.
  write_file(R"({"remote_id": 7, "display_name": "", "require_password": false, "node_secret": "aHVudGVyMg=="})");
  const auto replaced = load_or_create_profile().value();
  EXPECT_TRUE(crypto::node_secret_digest(replaced.node_secret));
  EXPECT_EQ(load_or_create_profile().value(), replaced);
}

// Each malformed file must fail with the read or parse prefix and be left as it was, not replaced
// with a new profile.
TEST_F(ProfileTest, UnreadableOrInvalidFileIsReportedNotReplaced) {
  const std::string read_prefix = fmt::format("failed to read local profile {}: ", file().string());
  const std::string parse_prefix = fmt::format("failed to parse local profile {}: ", file().string());
  struct Case {
    const char* name;
    std::string text;
    std::string expected_start;
    const char* detail;
  };
  for (const Case& c : {
           Case{"no require_password", R"({"remote_id": 7, "display_name": ""})", parse_prefix,
                "missing field `require_password`"},
           Case{"key twice", R"({"remote_id": 7, "remote_id": 8, "display_name": "", "require_password": false})",
                parse_prefix, "duplicate field `remote_id`"},
           Case{"negative", R"({"remote_id": -7, "display_name": "", "require_password": false})", parse_prefix,
                "invalid value"},
           Case{"peer without time", R"({"remote_id": 7, "display_name": "", "require_password": false,
                  "recent_peers": [{"remote_id": 1}]})",
                parse_prefix, "missing field `last_connected_unix_ms`"},
           Case{"trailing text", R"({"remote_id": 7, "display_name": "", "require_password": false} x)", parse_prefix,
                "trailing"},
           Case{"not utf-8", "{\"remote_id\": 7, \"display_name\": \"\xe9\", \"require_password\": false}", read_prefix,
                "stream did not contain valid UTF-8"},
       }) {
    SCOPED_TRACE(c.name);
    // Invalid UTF-8 is rejected while the file is read, before parsing, so that case carries the
    // read prefix.
    write_file(c.text);
    const auto node = load_or_create_profile();
    ASSERT_FALSE(node);
    EXPECT_THAT(node.error(), StartsWith(c.expected_start));
    EXPECT_THAT(node.error(), HasSubstr(c.detail));
    EXPECT_EQ(file_text(), c.text);
  }
}

// The path exists, so no new profile is made; reading the folder fails with the system's error
// text, and saving fails because the rename cannot replace a folder.
TEST_F(ProfileTest, FolderInPlaceOfTheFileIsAReadFailure) {
  fs::create_directories(file());
  const auto node = load_or_create_profile();
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error(), fmt::format("failed to read local profile {}: Is a directory", file().string()));

  const auto saved = save_profile(LocalNodeProfile{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(), StartsWith(fmt::format("failed to save local profile {}: ", file().string())));
}

TEST_F(ProfileTest, PasswordIsStoredProtectedAndReadBack) {
  // The password's surrounding spaces and its non-ASCII letter must survive sealing and opening
  // unchanged.
  LocalNodeProfile node{111111111, "n", true, "  s3nha \u00e7  ", {}, {}, crypto::new_node_secret()};
  ASSERT_TRUE(save_profile(node));
  EXPECT_THAT(file_text(), Not(HasSubstr("s3nha")));
  EXPECT_THAT(file_text(), Not(HasSubstr(node.node_secret)));
  // With a password present, the key holds the sealed string, not null.
  EXPECT_THAT(file_text(), Not(HasSubstr("\"password\": null")));
  EXPECT_EQ(load_or_create_profile().value(), node);
}

TEST_F(ProfileTest, PasswordNotInProtectedFormIsTakenAsWritten) {
  // Valid Base64 that does not unprotect, and text that is no Base64 at all.
  for (const char* stored : {"aHVudGVyMg==", "hunter 2"}) {
    write_file(fmt::format(R"({{"remote_id": 7, "display_name": "", "require_password": true, "password": "{}"}})",
                           stored));
    const auto node = load_or_create_profile();
    ASSERT_TRUE(node) << node.error();
    EXPECT_EQ(node->password, stored);
  }
}

// With none of the data folder variables set, profile_path fails, and load returns that same text
// unchanged.
TEST_F(ProfileTest, MissingDataFolderAndUncreatableFolder) {
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  EXPECT_EQ(profile_path().error(), "APPDATA not available");
  EXPECT_EQ(load_or_create_profile().error(), "APPDATA not available");

  // A regular file where the data folder should be makes create_directories fail, and the error
  // names the folder it tried to create.
  const auto blocker = dir_ / "file";
  std::ofstream(blocker) << "x";
  ::setenv("APPDATA", blocker.c_str(), 1);
  const auto saved = save_profile(LocalNodeProfile{});
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error(),
              StartsWith(fmt::format("failed to create profile directory {}: ", (blocker / "Harborvale").string())));
}

}  // namespace
}  // namespace harborvale::profile
