#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <string>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Holds a listening socket so the server finds its port taken.
struct TakenPort {
  explicit TakenPort(const char* address) : acceptor(io, tcp::endpoint(net::ip::make_address(address), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  net::io_context io;
  tcp::acceptor acceptor;
};

struct Failure {
  int exit_code;
  std::string error;
};

Failure run_until_exit(const TempDir& dir, std::map<std::string, std::optional<std::string>> env) {
  ServerProcess server(dir.path(), std::move(env));
  auto code = server.wait_for_exit();
  return Failure{code.value_or(-1), server.standard_error()};
}

TEST(ServerStartupTest, DefaultDatabaseFolderIsCreatedInTheWorkingDirectory) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.wait_until_serving(), 0);
  EXPECT_NE(server.standard_output().find("Harborvale Server listening on http://127.0.0.1:0\n"), std::string::npos);
  EXPECT_NE(server.standard_output().find("Harborvale Relay listening on ws://127.0.0.2:0"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "harborvale.sqlite3"));
}

TEST(ServerStartupTest, BareDatabaseFileNameNeedsNoFolder) {
  TempDir dir;
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", "nodes.db"}});
  ASSERT_NE(server.wait_until_serving(), 0);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "nodes.db"));
  EXPECT_FALSE(fs::exists(dir.path() / "data"));
}

TEST(ServerStartupTest, FatalStartupErrorsEndTheProcessWithCode1) {
  TempDir dir;
  TakenPort http("127.0.0.1");
  TakenPort relay("127.0.0.2");
  { std::ofstream(dir.path() / "blocker") << "a regular file"; }
  { std::ofstream(dir.path() / "text.db") << "this file holds text and is certainly not an SQLite database file"; }
  const std::string http_bind = "127.0.0.1:" + std::to_string(http.port());
  const std::string relay_bind = "127.0.0.2:" + std::to_string(relay.port());

  const struct {
    std::map<std::string, std::optional<std::string>> env;
    std::string error;
  } cases[] = {
      {{{"HARBORVALE_SERVER_BIND", http_bind}, {"HARBORVALE_DB_PATH", "x.db"}},
       "server failed: bind error on " + http_bind + ": Address already in use\n"},
      {{{"HARBORVALE_SERVER_BIND", ""}, {"HARBORVALE_DB_PATH", "x.db"}}, "server failed: bind error on : "},
      {{{"HARBORVALE_DB_PATH", (dir.path() / "blocker" / "sub" / "x.db").string()}},
       "server failed: failed to create db directory " + (dir.path() / "blocker" / "sub").string() +
           ": Not a directory\n"},
      {{{"HARBORVALE_DB_PATH", "text.db"}}, "server failed: failed to initialize schema: file is not a database\n"},
      {{{"HARBORVALE_RELAY_BIND", relay_bind}, {"HARBORVALE_DB_PATH", "x.db"}},
       "relay server failed: bind error on " + relay_bind + ": "},
  };
  for (const auto& c : cases) {
    const Failure failure = run_until_exit(dir, c.env);
    EXPECT_EQ(failure.exit_code, 1) << c.error;
    EXPECT_NE(failure.error.find(c.error), std::string::npos) << "wanted: " << c.error << "\ngot: " << failure.error;
  }
}

TEST(ServerStartupTest, RowsSurviveARestartAndAnExistingTableIsKept) {
  TempDir dir;
  const std::string db_path = (dir.path() / "nodes.sqlite3").string();
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE nodes (remote_id INTEGER PRIMARY KEY, display_name TEXT NOT NULL, "
                           "require_password INTEGER NOT NULL, password_hash TEXT, "
                           "last_seen_unix_ms INTEGER NOT NULL, note TEXT DEFAULT 'mine')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  {
    ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", db_path}});
    const auto port = server.wait_until_serving();
    ASSERT_NE(port, 0);
    ASSERT_EQ(http_request(port, "POST", "/v1/nodes/register",
                           R"({"remote_id":42,"display_name":"","require_password":false})")
                  .status,
              200u);
  }
  ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", db_path}});
  const auto port = server.wait_until_serving();
  ASSERT_NE(port, 0);
  auto status = http_request(port, "GET", "/v1/nodes/status/42");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find(R"("display_name":"","require_password":false)"), std::string::npos) << status.body;

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT note FROM nodes WHERE remote_id = 42", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "mine");
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

}  // namespace
}  // namespace harborvale::server_tests
