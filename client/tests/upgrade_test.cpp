// A database and a profile as the previous release wrote them, without node
// secrets, keep working with this release and get bound on the first
// registration; a second installation claiming the same remote ID is refused.

#include "client_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

namespace harborvale::client_tests {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;
using testing::Optional;

constexpr const char* kOldId = "333333333";

// Runs SQL on the database file; returns the first column of the first row.
std::string sql(const std::string& path, const std::string& statement) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string result = "<no row>";
  if (sqlite3_prepare_v2(db, statement.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(s, 0);
    result = text ? reinterpret_cast<const char*>(text) : "<null>";
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return result;
}

void write_profile(const std::filesystem::path& file, const std::string& name) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << fmt::format(
      "{{\n  \"remote_id\": {},\n  \"display_name\": \"{}\",\n  \"require_password\": false,\n"
      "  \"password\": null,\n  \"recent_peers\": [],\n  \"favorite_remote_ids\": []\n}}",
      kOldId, name);
}

using UpgradeTest = ClientTest;

TEST_F(UpgradeTest, OldDatabaseAndProfileKeepWorkingAndAreBoundOnFirstRegistration) {
  if (!server_available()) GTEST_SKIP() << "no server program in this build";
  const std::string db = dir_ + "/db/nodes.sqlite3";
  std::filesystem::create_directories(dir_ + "/db");
  ASSERT_EQ(sql(db, "CREATE TABLE nodes (remote_id INTEGER PRIMARY KEY, display_name TEXT NOT NULL, "
                    "require_password INTEGER NOT NULL, password_hash TEXT, last_seen_unix_ms INTEGER NOT NULL)"),
            "<no row>");
  sql(db, fmt::format("INSERT INTO nodes VALUES ({}, 'old-node', 0, NULL, 1)", kOldId));
  write_profile(profile_file(), "old-node");

  start_server();
  if (HasFailure()) return;
  EXPECT_EQ(sql(db, fmt::format("SELECT display_name FROM nodes WHERE remote_id = {}", kOldId)), "old-node");
  EXPECT_EQ(sql(db, fmt::format("SELECT node_secret_hash FROM nodes WHERE remote_id = {}", kOldId)), "<null>");

  // The profile keeps its ID and gains a secret, kept protected.
  const auto id = client({"id"});
  EXPECT_EQ(id.out, "Seu ID remoto: 333333333\nNome: old-node\nSenha obrigatoria: nao\n") << id.err;
  const std::string profile = test_support::read_file(profile_file());
  EXPECT_THAT(profile, HasSubstr("\"node_secret\": \""));

  Child daemon(HV_CLIENT_BINARY, {"daemon"}, client_env(), temp_.path(), "daemon");
  ASSERT_EQ(daemon.wait_for_line("node online", {.next = true, .limit = kNextRegistration}),
            fmt::format("node online: id={}, online=true", kOldId))
      << daemon.err();
  EXPECT_EQ(sql(db, fmt::format("SELECT length(node_secret_hash) FROM nodes WHERE remote_id = {}", kOldId)), "32");
  // The relay admits the node's host agent with the secret it was bound to.
  EXPECT_TRUE(server_->child().wait_for_line(fmt::format("relay: host {} waiting for a peer", kOldId),
                                             {.next = true, .limit = kNextRegistration}));
  EXPECT_EQ(test_support::read_file(profile_file()), profile);

  // Another installation that claims the ID has another secret: its
  // registration changes nothing, and since it was refused the installation
  // never offers its screen under that ID.
  const std::string impostor = dir_ + "/impostor";
  write_profile(std::filesystem::path(impostor) / "Harborvale" / "node-profile.json", "impostor");
  auto env = client_env();
  env["APPDATA"] = impostor;
  Child other(HV_CLIENT_BINARY, {"daemon"}, env, temp_.path(), "impostor");
  EXPECT_THAT(other.wait_for_line("node registration failed", {.stream = Stream::Err, .next = true, .limit = kNextRegistration}),
              Optional(std::string("node registration failed: http 403: node secret mismatch")));
  EXPECT_THAT(other.wait_for_line("sharing waits for the server", {.stream = Stream::Err, .limit = kNextRegistration}),
              Optional(std::string("sharing waits for the server: http 403: node secret mismatch")));
  EXPECT_THAT(server_->child().err(), Not(HasSubstr(fmt::format("for host {}", kOldId))));
  EXPECT_EQ(sql(db, fmt::format("SELECT display_name FROM nodes WHERE remote_id = {}", kOldId)), "old-node");
  const auto status = client({"status-id", kOldId});
  EXPECT_THAT(status.out, HasSubstr("Nome: old-node\n")) << status.err;
  // The console names refusals without the secrets.
  EXPECT_THAT(server_->child().err(), Not(HasSubstr("node_secret=")));
  EXPECT_FALSE(daemon.exit_code());
}

}  // namespace
}  // namespace harborvale::client_tests
