/*
 * Tests the server's HTTP routes end to end. Each test starts a fresh ServerProcess with its
 * database inside the fixture's temporary folder, sends requests over loopback, and compares
 * status, content type and exact JSON bodies. Some tests also write to the server's SQLite file
 * directly through exec_sql: they age rows, plant badly typed rows or add a refusing trigger, then
 * check how the routes answer. start must run before any request or exec_sql, because it sets
 * port_ and the server creates the db folder and the nodes table.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "server_process.hpp"

namespace harborvale::server_tests {
namespace {

// One server per test: every test gets its own database and ports.
class ServerRoutesTest : public ::testing::Test {
 protected:
  // A DB path the caller passes wins over the default because of try_emplace. If ASSERT_NE fails,
  // only start returns; the calling test goes on with port_ 0.
  void start(std::map<std::string, std::optional<std::string>> env = {}) {
    env.try_emplace("HARBORVALE_DB_PATH", (dir_.path() / "db" / "nodes.sqlite3").string());
    // emplace destroys any server already held, which kills it, before starting the new one.
    server_.emplace(dir_.path(), std::move(env));
    port_ = server_->wait_until_serving();
    ASSERT_NE(port_, 0);
  }

  HttpReply get(const std::string& target) { return http_request(port_, "GET", target); }
  HttpReply post(const std::string& target, const std::string& body) {
    return http_request(port_, "POST", target, body);
  }

  // Opens the same file the running server uses. The 5000 ms busy timeout lets a write wait for
  // the server's lock instead of failing at once with SQLITE_BUSY. A failed statement is reported
  // with SQLite's message, and the test goes on.
  void exec_sql(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_.path() / "db" / "nodes.sqlite3").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  TempDir dir_;
  std::optional<ServerProcess> server_;
  std::uint16_t port_ = 0;
};

// The message is inserted as it is, without JSON escaping, so it matches only messages that need
// none.
std::string error_body(const std::string& message) { return R"({"error":")" + message + R"("})"; }

TEST_F(ServerRoutesTest, HealthManifestAndUnknownRoutes) {
  // The three trailing slashes on the base URL shrink to one in installer_url. An empty
  // HARBORVALE_UPDATE_NOTES gives "notes":"" rather than null.
  start({{"HARBORVALE_UPDATE_BASE_URL", "https://dl.example///"}, {"HARBORVALE_UPDATE_NOTES", ""}});
  auto health = get("/health");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.content_type, "application/json");
  EXPECT_EQ(health.body, R"({"status":"ok"})");
  EXPECT_EQ(get("/v1/update/manifest/windows-x64").body,
            R"({"version":"0.1.0","installer_url":"https://dl.example/Harborvale-Setup.exe","notes":""})");

  // Each entry must get 404 and "route not found": query strings, a trailing slash, other letter
  // case, a wrong method, a sign with no digits, a negative or non-digit id, and
  // 18446744073709551616, which is one past the largest u64.
  const struct {
    const char* method;
    const char* target;
  } not_found[] = {
      {"GET", "/health?x=1"},
      {"GET", "/health/"},
      {"GET", "/Health"},
      {"POST", "/health"},
      {"PUT", "/v1/control"},
      {"GET", "/v1/nodes/register"},
      {"GET", "/v1/nodes/status/"},
      {"GET", "/v1/nodes/status/+"},
      {"GET", "/v1/nodes/status/-"},
      {"GET", "/v1/nodes/status/-5"},
      {"GET", "/v1/nodes/status/12ab"},
      {"GET", "/v1/nodes/status/12?x=1"},
      {"GET", "/v1/nodes/status/12/"},
      {"GET", "/v1/nodes/status/18446744073709551616"},
      {"POST", "/v1/nodes/status/12"},
  };
  for (const auto& c : not_found) {
    auto reply = http_request(port_, c.method, c.target);
    EXPECT_EQ(reply.status, 404u) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, error_body("route not found")) << c.method << " " << c.target;
  }
  // Only the status is checked for HEAD.
  auto head = http_request(port_, "HEAD", "/health");
  EXPECT_EQ(head.status, 404u);
}

TEST_F(ServerRoutesTest, ManifestDefaultsAndSingleSlashBase) {
  start();
  EXPECT_EQ(get("/v1/update/manifest/windows-x64").body,
            R"({"version":"0.1.0","installer_url":"http://127.0.0.1:8090/Harborvale-Setup.exe","notes":null})");
  // The first server is killed before the second starts in the same folder with the same database.
  server_.reset();
  // A base of "/" gives "/Harborvale-Setup.exe", with no doubled slash.
  start({{"HARBORVALE_UPDATE_BASE_URL", "/"}, {"HARBORVALE_UPDATE_NOTES", "fixes"}});
  EXPECT_EQ(get("/v1/update/manifest/windows-x64").body,
            R"({"version":"0.1.0","installer_url":"/Harborvale-Setup.exe","notes":"fixes"})");
}

TEST_F(ServerRoutesTest, NodeRegistrationStatusAndConnect) {
  start();
  // 18446744073709551615 is the largest u64; it must come back unchanged in the reply.
  auto registered = post("/v1/nodes/register", R"({"remote_id":18446744073709551615,"require_password":false})");
  EXPECT_EQ(registered.status, 200u);
  EXPECT_EQ(registered.body, R"({"remote_id":18446744073709551615,"online":true})");
  // A leading + is accepted before digits, though "/+" alone is 404 above. The display name
  // defaults to Harborvale-<id>. last_seen_unix_ms changes from run to run, so only the prefix is
  // compared.
  auto status = get("/v1/nodes/status/+18446744073709551615");
  EXPECT_EQ(status.status, 200u);
  EXPECT_TRUE(status.body.starts_with(R"({"remote_id":18446744073709551615,"online":true,)"
                                      R"("display_name":"Harborvale-18446744073709551615","require_password":false,)"
                                      R"("last_seen_unix_ms":)"))
      << status.body;

  // Array form, extra keys, a protected node and the connect answer's key.
  EXPECT_EQ(post("/v1/nodes/register", R"([123456789,"office",true," pw "])").status, 200u);
  // The unknown nested key "x" is ignored. The password " pw " matches with its spaces kept. The
  // session code differs each run, so only the start and the end of the body are checked.
  auto connect = post("/v1/nodes/connect", R"({"x":{"y":[1]},"source_remote_id":5,"target_remote_id":123456789,)"
                                           R"("password":" pw "})");
  EXPECT_EQ(connect.status, 200u);
  EXPECT_TRUE(connect.body.starts_with(R"({"connected":true,"source_remote_id":5,"target_remote_id":123456789,)"
                                       R"("requires_password":true,"session_code":")"))
      << connect.body;
  EXPECT_TRUE(connect.body.ends_with(R"(","message":"connection authorized"})")) << connect.body;

  // Parse errors carry the JSON parser's position. For example, {"remote_id":1} is 15 characters
  // long, so the missing field is reported at column 15. In {"remote_id":5.0 the float ends at
  // column 16, and an empty body fails at column 0. A password of spaces only is refused as empty.
  const struct {
    const char* target;
    const char* body;
    unsigned status;
    std::string error;
  } failures[] = {
      {"/v1/nodes/register", R"({"remote_id":0,"require_password":false})", 400, "remote_id must be > 0"},
      {"/v1/nodes/register", R"({"remote_id":1,"require_password":true})", 400,
       "password is required when require_password=true"},
      {"/v1/nodes/register", R"({"remote_id":1,"require_password":true,"password":"   "})", 400,
       "password cannot be empty"},
      {"/v1/nodes/register", R"({"remote_id":1})", 400,
       "invalid json body: missing field `require_password` at line 1 column 15"},
      {"/v1/nodes/register", R"({"remote_id":5.0,"require_password":false})", 400,
       "invalid json body: invalid type: floating point `5.0`, expected u64 at line 1 column 16"},
      {"/v1/nodes/register", "", 400, "invalid json body: EOF while parsing a value at line 1 column 0"},
      {"/v1/nodes/connect", R"({"source_remote_id":0,"target_remote_id":1})", 400,
       "source_remote_id and target_remote_id must be > 0"},
      {"/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":99})", 404, "target remote id not found"},
      {"/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":123456789})", 401, "password is required"},
      {"/v1/nodes/connect", R"([1,123456789,"pw"])", 401, "invalid password"},
      {"/v1/nodes/connect", R"([1,123456789,""])", 500, "password verification failed: Invalid password format"},
  };
  // The content type must stay application/json on every error.
  for (const auto& f : failures) {
    auto reply = post(f.target, f.body);
    EXPECT_EQ(reply.status, f.status) << f.body;
    EXPECT_EQ(reply.body, error_body(f.error)) << f.body;
    EXPECT_EQ(reply.content_type, "application/json");
  }
  // None of the failed registrations of id 1 above stored a row.
  EXPECT_EQ(get("/v1/nodes/status/1").body, error_body("remote id not found"));

  // A node without a secret proves itself by its current password; then
  // registering without protection drops it.
  EXPECT_EQ(post("/v1/nodes/register", R"({"remote_id":123456789,"require_password":false,"password":"x"})").body,
            error_body("current node password required"));
  // Re-registering with the current password " pw " drops protection, so the connect below needs
  // no password.
  EXPECT_EQ(post("/v1/nodes/register", R"({"remote_id":123456789,"require_password":false,"password":" pw "})").status,
            200u);
  auto open = post("/v1/nodes/connect", R"({"source_remote_id":5,"target_remote_id":123456789})");
  EXPECT_EQ(open.status, 200u);
  EXPECT_NE(open.body.find(R"("requires_password":false)"), std::string::npos);
}

TEST_F(ServerRoutesTest, OnlineRuleFollowsTheStoredLastSeenTime) {
  start();
  ASSERT_EQ(post("/v1/nodes/register", R"({"remote_id":77,"require_password":true,"password":"pw"})").status, 200u);
  // Moving last_seen back by 60 000 ms is enough for status to report the node offline.
  exec_sql("UPDATE nodes SET last_seen_unix_ms = last_seen_unix_ms - 60000 WHERE remote_id = 77");
  EXPECT_NE(get("/v1/nodes/status/77").body.find(R"("online":false)"), std::string::npos);
  // The online test comes before the password check.
  auto offline = post("/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":77,"password":"wrong"})");
  // 409 comes back even though the password is also wrong, because the online check runs first.
  EXPECT_EQ(offline.status, 409u);
  EXPECT_EQ(offline.body, error_body("target is offline"));

  // After this, last_seen sits 3 540 000 ms past its original value, in the future, so the node
  // counts as online.
  exec_sql("UPDATE nodes SET last_seen_unix_ms = last_seen_unix_ms + 3600000 WHERE remote_id = 77");
  EXPECT_NE(get("/v1/nodes/status/77").body.find(R"("online":true)"), std::string::npos);
}

TEST_F(ServerRoutesTest, RowsLeftByOtherProgramsAndDatabaseFailures) {
  start();
  // Row 8 stores text in the require_password and last_seen columns. Status treats it as missing,
  // while connect fails with 500. Row 9 is online but has no password hash.
  exec_sql("INSERT INTO nodes VALUES (8, 'typed wrong', 'yes', NULL, 'later', NULL, NULL, NULL);"
           "INSERT INTO nodes VALUES (9, 'no hash', 1, NULL, 18446744073709551615, NULL, NULL, NULL);"
           "UPDATE nodes SET last_seen_unix_ms = -1 WHERE remote_id = 9;");
  EXPECT_EQ(get("/v1/nodes/status/8").body, error_body("remote id not found"));
  auto lookup = post("/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":8})");
  EXPECT_EQ(lookup.status, 500u);
  EXPECT_TRUE(lookup.body.starts_with(R"({"error":"node lookup failed: )")) << lookup.body;
  // -1 in the column is the largest u64: a registration in the future, so online.
  auto missing_hash = post("/v1/nodes/connect", R"({"source_remote_id":1,"target_remote_id":9,"password":"x"})");
  EXPECT_EQ(missing_hash.status, 500u);
  EXPECT_EQ(missing_hash.body, error_body("target password hash missing"));

  // The trigger aborts every insert, so registering a new id fails, and the trigger's message
  // passes through in a 400 reply.
  exec_sql("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  auto persist = post("/v1/nodes/register", R"({"remote_id":10,"require_password":false})");
  EXPECT_EQ(persist.status, 400u);
  EXPECT_EQ(persist.body, error_body("failed to persist node: refused by trigger"));
}

TEST_F(ServerRoutesTest, OversizedBodiesAreRefused) {
  start();
  // The limit is 1 MiB, 1048576 bytes, so one byte over gives 413.
  auto reply = post("/v1/nodes/register", std::string(1024 * 1024 + 1, ' '));
  EXPECT_EQ(reply.status, 413u);
  EXPECT_EQ(reply.body, error_body("request body too large"));
  // A body of exactly the limit is read.
  auto padded = std::string(R"({"remote_id":3,"require_password":false})");
  // Trailing spaces are valid JSON whitespace, so the padded body parses.
  padded.resize(1024 * 1024, ' ');
  EXPECT_EQ(post("/v1/nodes/register", padded).status, 200u);

  // The lone 0xFF byte is not valid UTF-8, so reading the body fails before any JSON is parsed.
  auto bad_utf8 = post("/v1/users/register", "{\"email\":\"\xff\",\"password\":\"p\"}");
  EXPECT_EQ(bad_utf8.status, 400u);
  EXPECT_TRUE(bad_utf8.body.starts_with(R"({"error":"failed to read request body: )")) << bad_utf8.body;
}

}  // namespace
}  // namespace harborvale::server_tests
