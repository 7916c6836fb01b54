/*
 * Starts the server in fresh temporary folders and checks what happens at startup. It checks where
 * the database file is created, that fatal configuration, bind and database errors end the process
 * with code 1 and a message on standard error, and that the descriptor limit is raised and
 * reported in one line. The limit tests rely on ServerLaunch wrapping the server in prlimit and
 * setpriv. They read the result back from /proc for the server's pid; prlimit and setpriv replace
 * themselves with the command they run, so that pid is the server's. The last test checks that
 * rows and a table the server did not create survive a restart.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <sstream>
#include <string>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

namespace fs = std::filesystem;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Holds a listening socket so the server finds its port taken.
struct TakenPort {
  // Port 0 lets the system pick a free port. The acceptor stays open and listening while the
  // object lives, so a server bound to the same address and port fails.
  explicit TakenPort(const char* address) : acceptor(io, tcp::endpoint(net::ip::make_address(address), 0)) {}
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  net::io_context io;
  tcp::acceptor acceptor;
};

struct Failure {
  int exit_code;
  std::string error;
};

// Waits up to the default 20 s. A time-out gives exit_code -1, and the server is killed when it
// goes out of scope.
Failure run_until_exit(const TempDir& dir, std::map<std::string, std::optional<std::string>> env) {
  ServerProcess server(dir.path(), std::move(env));
  auto code = server.wait_for_exit();
  return Failure{code.value_or(-1), server.standard_error()};
}

// With an empty environment, the database defaults to data/harborvale.sqlite3 under the working
// directory. The listening lines repeat the configured binds, so they show port 0.
TEST(ServerStartupTest, DefaultDatabaseFolderIsCreatedInTheWorkingDirectory) {
  TempDir dir;
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.wait_until_serving(), 0);
  EXPECT_NE(server.standard_output().find("Harborvale Server listening on http://127.0.0.1:0\n"), std::string::npos);
  EXPECT_NE(server.standard_output().find("Harborvale Relay listening on ws://127.0.0.2:0"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "harborvale.sqlite3"));
}

// A DB path without a folder part creates no folder, not even the default data one.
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
      {{{"HARBORVALE_TRUSTED_PROXIES", "127.0.0.1, nginx"}, {"HARBORVALE_DB_PATH", "x.db"}},
       "server failed: invalid HARBORVALE_TRUSTED_PROXIES: \"nginx\" is not an IP address\n"},
      {{{"HARBORVALE_RELAY_PING_SECONDS", "0"}, {"HARBORVALE_DB_PATH", "x.db"}},
       "server failed: invalid HARBORVALE_RELAY_PING_SECONDS: \"0\" is not a whole number of seconds from 1 to 3600\n"},
  };
  // Messages are matched as substrings. Cases whose system error text may vary end at ": " and
  // check only the prefix.
  for (const auto& c : cases) {
    const Failure failure = run_until_exit(dir, c.env);
    EXPECT_EQ(failure.exit_code, 1) << c.error;
    EXPECT_NE(failure.error.find(c.error), std::string::npos) << "wanted: " << c.error << "\ngot: " << failure.error;
  }
}

// Whether this process may raise its hard limits (root with CAP_SYS_RESOURCE).
bool may_raise_hard_limits() {
  // CapEff is a hexadecimal mask, and bit 24 is CAP_SYS_RESOURCE. substr(7) skips "CapEff:", and
  // stoull skips the leading tab. A missing line gives false.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("CapEff:")) return (std::stoull(line.substr(7), nullptr, 16) >> 24 & 1) != 0;
  }
  return false;
}

// "soft hard" of the process's descriptor limit.
std::string descriptor_limits_of(pid_t pid) {
  // The line reads as name, soft, hard, units, so the first two tokens after the name are the
  // limits. If the line is absent, the result is "".
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  const std::string name = "Max open files";
  for (std::string line; std::getline(limits, line);) {
    if (!line.starts_with(name)) continue;
    std::istringstream values(line.substr(name.size()));
    std::string soft, hard;
    values >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

// In each case relay and HTTP room add up to 64 less than the limit: 1077 + 359 = 1436 = 1500 −
// 64, and 16384 + 2048 = 18432 = 18496 − 64. Starting at the hard limit prints no "raised from".
TEST(ServerStartupTest, TheOpenFileLimitIsRaisedAsFarAsAllowedAndSaidInOneLine) {
  const struct {
    ServerLaunch launch;
    const char* line;
    const char* limits;
  } cases[] = {
      {{.descriptor_limit = 1500, .soft_descriptor_limit = 900},
       "open-file limit raised from 900 to 1500: room for 1077 relay and 359 HTTP connections\n",
       "1500 1500"},
      {{.descriptor_limit = 1500},
       "open-file limit 1500: room for 1077 relay and 359 HTTP connections\n",
       "1500 1500"},
      // As root the hard limit goes up to what the server can use.
      {{.descriptor_limit = 900, .may_raise_hard_limit = true},
       "open-file limit raised from 900 to 18496: room for 16384 relay and 2048 HTTP connections\n",
       "18496 18496"},
  };
  for (const auto& c : cases) {
    // The root case runs only when this process holds CAP_SYS_RESOURCE itself.
    if (c.launch.may_raise_hard_limit && !may_raise_hard_limits()) continue;
    TempDir dir;
    ServerProcess server(dir.path(), {{"HARBORVALE_DB_PATH", "nodes.db"}}, c.launch);
    ASSERT_NE(server.wait_until_serving(), 0);
    EXPECT_NE(server.standard_output().find(c.line), std::string::npos) << server.standard_output();
    EXPECT_EQ(descriptor_limits_of(server.pid()), c.limits);
  }
}

// The pre-made table has an extra column, note, with default 'mine'. Reading 'mine' back after a
// restart shows the server kept this table rather than recreating it. The empty display_name also
// comes back empty instead of the default name.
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
  // The first server was killed when its block ended, so this one reads the row from the file
  // alone.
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
