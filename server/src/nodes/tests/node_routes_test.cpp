/*
 * Exercises the node registry's register, connect and status route handlers against a real SQLite
 * file in a per-test temporary directory. A fake hasher stores "hash:" plus the password and fails
 * on "explode". The fixture opens NodeDatabase with chosen limits and controls the clock through
 * now_. It seeds old schemas and inspects rows through separate raw connections, and it runs
 * password work either immediately or deferred, so a test can see whether hashing or verifying was
 * asked for. The tests cover schema creation and upgrades, capacity and one-shot eviction, retired
 * secret bindings, per-customer limits on new IDs, secret and password rules, connect checks,
 * relay tickets and the RecentPasswords cache.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "harborvale/addresses/client_address.hpp"
#include "harborvale/nodes/node_database.hpp"
#include "harborvale/nodes/node_routes.hpp"
#include "harborvale/nodes/node_secret_reader.hpp"
#include "harborvale/test_support/files.hpp"

namespace harborvale::nodes {
namespace {

namespace fs = std::filesystem;
using api::NodeConnectHttpRequest;
using api::NodeRegisterHttpRequest;
using api::RouteError;

// The fixture clock starts here; tests move now_ by milliseconds relative to it, so kNow + 10 is
// 10 ms later.
constexpr std::uint64_t kNow = 1'700'000'000'000;
// The table as the first release wrote it.
constexpr const char* kFirstTable = R"(CREATE TABLE nodes (
                remote_id INTEGER PRIMARY KEY,
                display_name TEXT NOT NULL,
                require_password INTEGER NOT NULL,
                password_hash TEXT,
                last_seen_unix_ms INTEGER NOT NULL
            );)";
// The client address key connects come from.
constexpr std::string_view kClient = "192.0.2.1";

// Stands in for Argon2id so the registry's own rules run fast and a hasher
// failure can be produced on demand.
passwords::PasswordHasher fake_passwords() {
  // hash prefixes "hash:", so "pw" is stored as "hash:pw". verify drops the five-character prefix
  // and compares the rest with the password.
  return passwords::PasswordHasher{
      [](std::string_view password) -> passwords::HashOutcome {
        if (password == "explode") return std::unexpected("hasher broke");
        return "hash:" + std::string(password);
      },
      [](std::string_view password, std::string_view phc) -> passwords::VerifyOutcome {
        // An empty password is a verifier error, not a mismatch; ConnectChecksInOrder expects it
        // to surface as a 500.
        if (password.empty()) return std::unexpected("password is empty");
        if (!phc.starts_with("hash:")) return std::unexpected("not a PHC string");
        return phc.substr(5) == password;
      }};
}

class NodeRoutesTest : public ::testing::Test {
 protected:
  // Each test gets its own database file inside a fresh temporary directory.
  void SetUp() override { path_ = (dir_ / "nodes.sqlite3").string(); }

  // Throws on failure, so any test that calls this stops with the open error's text.
  NodeDatabase open_db(RegistryLimits limits = {}) {
    auto db = NodeDatabase::open(path_, limits);
    if (!db) throw std::runtime_error(db.error());
    return std::move(*db);
  }

  // Runs SQL on a second connection, as another tool would.
  void exec(const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(path_.c_str(), &raw);
    char* message = nullptr;
    // Errors are collected and the connection is closed before throwing, so a seed statement that
    // fails aborts the test with SQLite's message.
    const int rc = sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    sqlite3_close(raw);
    if (rc != SQLITE_OK) throw std::runtime_error(text);
  }

  std::string query_text(const std::string& sql) {
    sqlite3* raw = nullptr;
    sqlite3_open(path_.c_str(), &raw);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, sql.c_str(), -1, &s, nullptr);
    // Marks a missing row as "<no row>" and a NULL first column as "<null>", so the tests can tell
    // the two apart. Only the first column of the first row is read.
    std::string result = "<no row>";
    if (sqlite3_step(s) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(s, 0);
      result = text ? reinterpret_cast<const char*>(text) : "<null>";
    }
    sqlite3_finalize(s);
    sqlite3_close(raw);
    return result;
  }

  // temp_ is declared before dir_, so it is constructed first; dir_'s initialiser depends on that
  // order.
  const test_support::TempDir temp_;
  const fs::path dir_ = temp_.path();
  std::string path_;
  std::uint64_t now_ = kNow;
  // Each call computes its passwords at once, as the pool would between runs.
  auto register_node(NodeDatabase& db, const NodeRegisterHttpRequest& request) {
    // immediate does each hash or verify inside the call, so the route never comes back pending
    // for password work.
    auto passwords = passwords::PasswordWork::immediate(hasher_);
    return handle_node_register(db, tools_, admission_, request, kClient, passwords);
  }
  auto connect_node(NodeDatabase& db, const NodeConnectHttpRequest& request) {
    auto passwords = passwords::PasswordWork::immediate(hasher_);
    return handle_node_connect(db, tools_, admission_, request, kClient, passwords);
  }

  passwords::PasswordHasher hasher_ = fake_passwords();
  // The clock lambda reads now_ on each call, so a test moves time by assigning now_.
  NodeRouteTools tools_{[this] { return now_; }, {}};
  // A single Admission serves every call in a test, so secret bindings and tickets carry over from
  // one call to the next.
  admission::Admission admission_;
};

NodeRegisterHttpRequest reg(std::uint64_t id, bool require_password = false,
                            std::optional<std::string> password = std::nullopt,
                            std::optional<std::string> name = std::nullopt) {
  // node_secret is left unset here; with_secret adds one. A request without a name gets the
  // default display name shown in RegistrationStoresNamesPasswordsAndTheFullU64Range.
  return NodeRegisterHttpRequest{id, std::move(name), require_password, std::move(password)};
}

NodeRegisterHttpRequest with_secret(NodeRegisterHttpRequest request, std::optional<std::string> secret) {
  request.node_secret = std::move(secret);
  return request;
}

TEST_F(NodeRoutesTest, SchemaIsCreatedWithTheExactTextAndAnExistingTableIsKept) {
  { auto db = open_db(); }
  // The added columns sit after the original closing text, joined by ", ", which is how SQLite
  // records columns added by ALTER TABLE ADD COLUMN.
  EXPECT_EQ(query_text("SELECT sql FROM sqlite_master WHERE name = 'nodes'"),
            "CREATE TABLE nodes (\n"
            "                remote_id INTEGER PRIMARY KEY,\n"
            "                display_name TEXT NOT NULL,\n"
            "                require_password INTEGER NOT NULL,\n"
            "                password_hash TEXT,\n"
            "                last_seen_unix_ms INTEGER NOT NULL\n"
            "            , node_secret_hash BLOB, first_registered_unix_ms INTEGER, first_registered_by TEXT)");
  EXPECT_EQ(query_text("SELECT sql FROM sqlite_master WHERE name = 'retired_bindings'"),
            "CREATE TABLE retired_bindings (remote_id INTEGER PRIMARY KEY, node_secret_hash BLOB NOT NULL)");

  // Starts again from an empty directory, so the next open finds a table it did not create.
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  // This older table has an extra column and no secret or first-registration columns. Opening it
  // must add the missing columns and keep the extra one's data.
  exec("CREATE TABLE nodes (remote_id INTEGER PRIMARY KEY, display_name TEXT NOT NULL, "
       "require_password INTEGER NOT NULL, password_hash TEXT, last_seen_unix_ms INTEGER NOT NULL, extra TEXT);"
       "INSERT INTO nodes VALUES (5, 'old', 0, NULL, 1, 'kept');");
  auto db = open_db();
  EXPECT_EQ(query_text("SELECT extra FROM nodes WHERE remote_id = 5"), "kept");
  // Columns added to an existing table are NULL for the rows already in it.
  EXPECT_EQ(query_text("SELECT node_secret_hash FROM nodes WHERE remote_id = 5"), "<null>");
  EXPECT_EQ(query_text("SELECT first_registered_unix_ms FROM nodes WHERE remote_id = 5"), "<null>");
  EXPECT_EQ(handle_node_status(db, tools_, 5)->display_name, "old");
}

TEST_F(NodeRoutesTest, AtItsCapTheRegistryMakesRoomOnlyFromOldOneShotRows) {
  // A row from before first registrations were kept: nobody knows whether it is one-shot.
  exec("CREATE TABLE nodes (remote_id INTEGER PRIMARY KEY, display_name TEXT NOT NULL, "
       "require_password INTEGER NOT NULL, password_hash TEXT, last_seen_unix_ms INTEGER NOT NULL, "
       "node_secret_hash BLOB);"
       "INSERT INTO nodes VALUES (100, 'old', 0, NULL, 1, NULL);");
  // The seeded row 100 has no first_registered_unix_ms column, so after opening that value is NULL
  // and the row never counts as one-shot.
  constexpr std::uint64_t kAge = 1000;
  // Row 100 counts toward max_rows, so five new IDs fill the registry.
  auto db = open_db({.max_rows = 6, .one_shot_age_ms = kAge});
  const auto at = [&](std::uint64_t ms, const NodeRegisterHttpRequest& request) {
    now_ = kNow + ms;
    return register_node(db, request);
  };
  const auto ids = [&] {
    std::string list;
    sqlite3* raw = nullptr;
    sqlite3_open(path_.c_str(), &raw);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(raw, "SELECT remote_id FROM nodes ORDER BY remote_id", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) list += std::to_string(sqlite3_column_int64(s, 0)) + " ";
    sqlite3_finalize(s);
    sqlite3_close(raw);
    return list;
  };

  // At this point the one-shot rows are 1, 4 and 5. Row 2 is protected, and row 3's second
  // registration moved its last_seen away from its first registration.
  ASSERT_TRUE(at(0, reg(1)));
  ASSERT_TRUE(at(10, reg(2, true, "pw")));  // protected
  ASSERT_TRUE(at(20, reg(3)));
  ASSERT_TRUE(at(30, reg(3)));  // registered again
  ASSERT_TRUE(at(40, reg(4)));
  ASSERT_TRUE(at(50, reg(5)));
  ASSERT_EQ(ids(), "1 2 3 4 5 100 ");

  // Nothing is old enough yet: a new ID is refused before its password is
  // hashed, and nothing changes; known IDs re-register as ever.
  auto passwords = passwords::PasswordWork::deferred();
  // At 999 ms, row 1 is 999 ms old, one short of kAge, so no row can make room yet.
  now_ = kNow + kAge - 1;
  EXPECT_EQ(handle_node_register(db, tools_, admission_, reg(6, true, "pw"), kClient, passwords).error(), kRegistryFull);
  // The deferred work asks for nothing, which shows the refusal came before any hashing.
  EXPECT_EQ(passwords.missing(), std::nullopt);
  EXPECT_EQ(at(kAge - 1, reg(6)).error(), (RouteError{503, "node registry full"}));
  // A known ID still re-registers while the registry is full, because it needs no new row.
  EXPECT_TRUE(at(kAge - 1, reg(2, true, "pw")));
  EXPECT_EQ(ids(), "1 2 3 4 5 100 ");

  // A registration that fails after room was found deletes nothing.
  exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  // At 1040 ms, row 1 is old enough, but the insert fails; the deletion that made room is undone
  // along with it.
  EXPECT_EQ(at(kAge + 40, reg(6)).error(), (RouteError{400, "failed to persist node: refused by trigger"}));
  exec("DROP TRIGGER refuse");
  EXPECT_EQ(ids(), "1 2 3 4 5 100 ");

  // The oldest one-shot rows go first, each only once it is old enough.
  ASSERT_TRUE(at(kAge + 40, reg(6)));
  // Row 1 (0 ms) went first. Next, row 4 at exactly kAge old (40 + 1000 = 1040) also qualifies, so
  // an age equal to kAge is enough.
  EXPECT_EQ(ids(), "2 3 4 5 6 100 ");
  ASSERT_TRUE(at(kAge + 40, reg(7)));
  EXPECT_EQ(ids(), "2 3 5 6 7 100 ");
  // At 1040 ms, row 5 is only 990 ms old and row 6 is brand new, so nothing qualifies. Ten ms
  // later, row 5 reaches 1000 ms and goes.
  EXPECT_EQ(at(kAge + 40, reg(8)).error(), kRegistryFull);
  ASSERT_TRUE(at(kAge + 50, reg(8)));
  EXPECT_EQ(ids(), "2 3 6 7 8 100 ");
  // Rows made room for are one-shot in their turn.
  ASSERT_TRUE(at(2 * kAge + 50, reg(9)));
  // Rows 6 and 7 were both first registered at kAge + 40 and are equally old at 2 * kAge + 50; the
  // test expects row 6 to go.
  EXPECT_EQ(ids(), "2 3 7 8 9 100 ");

  // The protected, the re-registered and the older rows are never touched.
  EXPECT_EQ(query_text("SELECT first_registered_unix_ms FROM nodes WHERE remote_id = 2"), std::to_string(kNow + 10));
  // Row 3 keeps the last_seen of its second registration, which shows it was never rewritten.
  EXPECT_EQ(query_text("SELECT last_seen_unix_ms FROM nodes WHERE remote_id = 3"), std::to_string(kNow + 30));
}

TEST_F(NodeRoutesTest, ARegistryWrittenByThePreviousVersionOpensIntactAndItsRowsCountForNoCustomer) {
  // The previous version's table: secrets and first registrations, no customers.
  exec(std::string(kFirstTable) +
       "ALTER TABLE nodes ADD COLUMN node_secret_hash BLOB;"
       "ALTER TABLE nodes ADD COLUMN first_registered_unix_ms INTEGER;"
       "CREATE INDEX nodes_one_shot ON nodes (first_registered_unix_ms) WHERE "
       "first_registered_unix_ms = last_seen_unix_ms AND require_password = 0 AND password_hash IS NULL;");
  // One digest is bound to all four rows, so each read-back below can be compared with the same
  // value.
  const std::string secret = crypto::new_node_secret();
  const auto digest = *crypto::node_secret_digest(secret);
  {
    auto db = open_db();
    for (std::uint64_t id = 1; id <= 4; ++id) {
      // Odd IDs are unprotected; even IDs require a password stored as "hash:pw".
      const NodeRow row{id, "office " + std::to_string(id), id % 2 == 0,
                        id % 2 == 0 ? std::optional<std::string>("hash:pw") : std::nullopt, kNow};
      ASSERT_TRUE(db.upsert_node(row, digest));
    }
  }
  // Puts back the previous version's state on disk: every row gets a first registration, the
  // customer index and column are dropped, and retired_bindings is removed.
  exec("UPDATE nodes SET first_registered_unix_ms = " + std::to_string(kNow) + ";"
       "DROP INDEX nodes_by_customer; ALTER TABLE nodes DROP COLUMN first_registered_by; DROP TABLE retired_bindings;");
  // Concatenates every column of every row, so a change anywhere shows up as a different string.
  const std::string rows = "SELECT group_concat(remote_id || display_name || require_password || "
                           "ifnull(password_hash, '-') || last_seen_unix_ms || hex(node_secret_hash) || "
                           "first_registered_unix_ms, ';') FROM nodes";
  const std::string before = query_text(rows);

  // Reopened at a bound of 4 new IDs a day per customer: the 4 rows from
  // before are this address's own, yet count for nobody.
  auto db = open_db({.new_ids_per_customer = 4});
  // Reopening under the current version leaves every old value as it was.
  EXPECT_EQ(query_text(rows), before);
  EXPECT_EQ(query_text("SELECT count(*) FROM nodes WHERE first_registered_by IS NULL"), "4");
  for (std::uint64_t id = 1; id <= 4; ++id) {
    EXPECT_EQ(handle_node_status(db, tools_, id)->display_name, "office " + std::to_string(id));
    EXPECT_EQ(*db.read_node_secret_hash(id), digest);
    // Each old row is still bound, so a fresh secret is refused.
    EXPECT_EQ(register_node(db, with_secret(reg(id), crypto::new_node_secret())).error(),
              (RouteError{403, "node secret mismatch"}));
  }
  // Even ID 2 holds "hash:pw", so connecting with "pw" works and with "wrong" fails.
  EXPECT_TRUE(connect_node(db, {9, 2, "pw"}));
  EXPECT_EQ(connect_node(db, {9, 2, "wrong"}).error(), (RouteError{401, "invalid password"}));
  // All four new IDs from kClient are admitted, because the four rows with a NULL
  // first_registered_by count for no customer. The fifth goes over the bound of 4.
  for (std::uint64_t id = 11; id <= 14; ++id) EXPECT_TRUE(register_node(db, reg(id))) << id;
  EXPECT_EQ(register_node(db, reg(15)).error().message, "too many new remote ids");
}

TEST_F(NodeRoutesTest, AtItsCapAnIdWhoseRowMadeRoomStaysBoundAndOnlyItsOwnNodeTakesItBack) {
  constexpr std::uint64_t kAge = 1000;
  // Three rows fill the registry. Only row 1 stays one-shot: row 2 is protected and row 3 is
  // re-registered.
  auto db = open_db({.max_rows = 3, .one_shot_age_ms = kAge});
  const auto at = [&](std::uint64_t ms, const NodeRegisterHttpRequest& request, std::string_view client = kClient) {
    now_ = kNow + ms;
    auto passwords = passwords::PasswordWork::immediate(hasher_);
    return handle_node_register(db, tools_, admission_, request, client, passwords);
  };
  const std::string owner = crypto::new_node_secret();
  const std::string attacker = crypto::new_node_secret();
  const std::string newcomer = crypto::new_node_secret();
  // Node 1 registers once and goes quiet; two others keep theirs.
  ASSERT_TRUE(at(0, with_secret(reg(1), owner)));
  ASSERT_TRUE(at(10, reg(2, true, "pw")));
  ASSERT_TRUE(at(20, reg(3)));
  ASSERT_TRUE(at(30, reg(3)));

  // A new install from another customer is admitted once node 1's row is old
  // enough to make room; the row goes, its binding stays.
  EXPECT_EQ(at(kAge - 1, with_secret(reg(4), newcomer), "198.51.100.4").error(), kRegistryFull);
  // At exactly kAge, row 1 makes room. Its secret digest moves to retired_bindings, so ID 1 stays
  // bound while it has no row.
  ASSERT_TRUE(at(kAge, with_secret(reg(4), newcomer), "198.51.100.4"));
  EXPECT_EQ(query_text("SELECT count(*) FROM nodes WHERE remote_id = 1"), "0");
  EXPECT_EQ(query_text("SELECT count(*) FROM retired_bindings WHERE remote_id = 1"), "1");

  // Nobody else takes ID 1, whatever it brings; nothing is written.
  const std::optional<std::string> strangers[] = {attacker, std::nullopt};
  // Neither another secret nor no secret at all can claim the retired ID.
  for (const auto& stranger : strangers) {
    EXPECT_EQ(at(3 * kAge, with_secret(reg(1), stranger), "203.0.113.9").error(),
              (RouteError{403, "node secret mismatch"}));
    // "explode" would make the fake hasher fail; the mismatch answer shows the secret is checked
    // before any hashing.
    EXPECT_EQ(at(3 * kAge, with_secret(reg(1, true, "explode"), stranger), "203.0.113.9").error(),
              (RouteError{403, "node secret mismatch"}));
  }
  EXPECT_EQ(query_text("SELECT count(*) FROM nodes WHERE remote_id = 1"), "0");
  // A non-empty answer from admit_host is a refusal, so the other secret is not admitted as host
  // 1.
  EXPECT_NE(admission_.admit_host(1, attacker), std::nullopt);

  // Its own node comes back and takes it, making room from node 4's row in
  // turn; ID 1's row holds its binding again, and ID 4 stays bound.
  ASSERT_TRUE(at(3 * kAge, with_secret(reg(1), owner)));
  // Taking ID 1 back with its own secret removes its retired binding and binds the new row. Row 4
  // (1000 ms, now 2000 ms old) made room, so ID 4's binding is the one retired.
  EXPECT_EQ(admission_.admit_host(1, owner), std::nullopt);
  EXPECT_EQ(query_text("SELECT group_concat(remote_id) FROM retired_bindings"), "4");
  // A row taken back from a retired binding records no first_registered_by customer.
  EXPECT_EQ(query_text("SELECT ifnull(first_registered_by, 'nobody') FROM nodes WHERE remote_id = 1"), "nobody");
  // ID 4 has no row now, yet another secret is refused through its retired binding.
  EXPECT_EQ(at(3 * kAge, with_secret(reg(4), attacker)).error(), (RouteError{403, "node secret mismatch"}));
  // It heartbeats on as any row does.
  ASSERT_TRUE(at(3 * kAge + 10, with_secret(reg(1), owner)));
}

TEST_F(NodeRoutesTest, AtTheirBoundRetiredBindingsLetNoMoreBoundRowsMakeRoom) {
  constexpr std::uint64_t kAge = 1000;
  // max_retired_bindings = 1 allows only one bound row to be turned into a retired binding.
  auto db = open_db({.max_rows = 2, .one_shot_age_ms = kAge, .max_retired_bindings = 1});
  const auto at = [&](std::uint64_t ms, const NodeRegisterHttpRequest& request) {
    now_ = kNow + ms;
    return register_node(db, request);
  };
  ASSERT_TRUE(at(0, with_secret(reg(1), crypto::new_node_secret())));
  ASSERT_TRUE(at(0, with_secret(reg(2), crypto::new_node_secret())));
  // At kAge, one of the two bound rows makes room, and its binding fills the single retired slot.
  ASSERT_TRUE(at(kAge, with_secret(reg(3), crypto::new_node_secret())));
  // The remaining row is old enough too, but it is bound and the retired slot is full, so the
  // registry reports full.
  EXPECT_EQ(at(kAge, with_secret(reg(4), crypto::new_node_secret())).error(), kRegistryFull);
  // Reopened, the bound is counted from the table.
  db = open_db({.max_rows = 2, .one_shot_age_ms = kAge, .max_retired_bindings = 1});
  // After reopening, the registry is still full at 2 * kAge, which shows the retired count is
  // rebuilt from the table rather than starting at zero.
  EXPECT_EQ(at(2 * kAge, with_secret(reg(4), crypto::new_node_secret())).error(), kRegistryFull);
}

TEST_F(NodeRoutesTest, OneCustomerAddsABoundedNumberOfNewIdsPerWindowAndEveryoneElseIsAdmitted) {
  constexpr std::uint64_t kWindow = 10'000;
  // Each customer may add 3 new IDs within any 10 s window.
  auto db = open_db({.new_ids_per_customer = 3, .customer_window_ms = kWindow});
  const auto at = [&](std::uint64_t ms, std::uint64_t id, const std::string& client) {
    now_ = kNow + ms;
    auto passwords = passwords::PasswordWork::immediate(hasher_);
    return handle_node_register(db, tools_, admission_, reg(id), client, passwords);
  };
  // Customer and subnet fill the third and fourth groups, so slash64(1, 1) and slash64(1, 2) share
  // the /48 prefix 2001:db8:1 and count as one customer.
  const auto slash64 = [](int customer, int subnet) {
    return addresses::client_address_key(fmt::format("2001:db8:{:x}:{:x}::7", customer, subnet));
  };
  const struct {
    const char* what;
    std::string first, second;  // two client address keys of one customer
    std::string other;          // another customer's
  } customers[] = {
      {"an IPv4 address", "192.0.2.1", "192.0.2.1", "192.0.2.2"},
      {"an IPv6 /48", slash64(1, 1), slash64(1, 2), slash64(2, 1)},
  };
  std::uint64_t id = 0;
  std::uint64_t start = 0;
  for (const auto& c : customers) {
    SCOPED_TRACE(c.what);
    // Three new IDs at start, start + 1000 and start + 2000 use up this customer's allowance.
    ASSERT_TRUE(at(start, ++id, c.first));
    ASSERT_TRUE(at(start + 1000, ++id, c.second));
    ASSERT_TRUE(at(start + 2000, ++id, c.first));
    // A fourth within the window waits until the first leaves it; nothing is written.
    auto refused = at(start + 2500, ++id, c.second);
    ASSERT_FALSE(refused);
    // The first ID leaves the window at start + 10000, which is 7500 ms after this request; the
    // retry hint rounds that up to 8 s.
    EXPECT_EQ(refused.error(), (RouteError{429, "too many new remote ids", std::chrono::seconds(8)}));
    // The refused ID was not written: looking it up gives 404.
    EXPECT_EQ(handle_node_status(db, tools_, id).error().status, 404);
    // Its rows register again freely; another customer adds its own.
    EXPECT_TRUE(at(start + 2500, id - 1, c.second));
    // The same ID that was refused above is admitted from another customer's address.
    EXPECT_TRUE(at(start + 2500, id, c.other));
    // At start + 9999 ms the first ID still counts, so this is refused. At start + 10000 ms it has
    // left the window, and the same ID is admitted.
    EXPECT_FALSE(at(start + kWindow - 1, ++id, c.first));
    EXPECT_TRUE(at(start + kWindow, id, c.first));
    // The next customer starts two windows later, so no earlier entry is still inside its window.
    start += 2 * kWindow;
  }
}

TEST_F(NodeRoutesTest, RowsSurviveReopening) {
  {
    auto db = open_db();
    ASSERT_TRUE(register_node(db, reg(42, true, "secret", "office")));
  }
  auto db = open_db();
  auto status = handle_node_status(db, tools_, 42);
  ASSERT_TRUE(status);
  // The stored name, protection and last_seen all come back after the connection is reopened.
  EXPECT_EQ(*status, (api::NodeStatusHttpResponse{42, true, "office", true, kNow}));
  // The stored hash still verifies on a fresh connection.
  EXPECT_TRUE(connect_node(db, NodeConnectHttpRequest{1, 42, "secret"}));
}

TEST_F(NodeRoutesTest, OpenFailuresCarryTheirStartupTexts) {
  { std::ofstream(path_) << "this is not an sqlite database, just some text that is long enough"; }
  // Opening a text file succeeds at the connection level; the failure shows up when the schema is
  // set up.
  auto not_sqlite = NodeDatabase::open(path_);
  ASSERT_FALSE(not_sqlite);
  EXPECT_EQ(not_sqlite.error(), "failed to initialize schema: file is not a database");

  const std::string missing_dir = (dir_ / "absent" / "x.sqlite3").string();
  auto unopenable = NodeDatabase::open(missing_dir);
  ASSERT_FALSE(unopenable);
  // A path inside a directory that does not exist fails at open itself, with SQLite's message
  // appended to the path.
  EXPECT_EQ(unopenable.error(), "failed to open sqlite db at " + missing_dir + ": unable to open database file");
}

TEST_F(NodeRoutesTest, RegistrationRejectsBadInputAndWritesNothing) {
  auto db = open_db();
  const struct {
    NodeRegisterHttpRequest request;
    RouteError error;
  } cases[] = {
      {reg(0), {400, "remote_id must be > 0"}},
      {reg(7, true), {400, "password is required when require_password=true"}},
      {reg(7, true, " \t\u3000"), {400, "password cannot be empty"}},
      {reg(7, true, "explode"), {400, "password hash failed: hasher broke"}},
      {reg(7, true, std::string(passwords::kMaxPasswordBytes + 1, 'p')), {400, "password too long"}},
      {reg(7, false, std::nullopt, std::string(257, 'n')), {400, "display_name too long"}},
  };
  for (const auto& c : cases) {
    auto answer = register_node(db, c.request);
    ASSERT_FALSE(answer) << c.error.message;
    EXPECT_EQ(answer.error(), c.error);
  }
  // None of the refused requests left a row.
  EXPECT_EQ(query_text("SELECT count(*) FROM nodes"), "0");
}

TEST_F(NodeRoutesTest, RegistrationStoresNamesPasswordsAndTheFullU64Range) {
  auto db = open_db();
  constexpr std::uint64_t kMax = 18446744073709551615ULL;
  ASSERT_EQ(*register_node(db, reg(kMax)), (api::NodeRegisterHttpResponse{kMax, true}));
  // SQLite integers are signed 64-bit, so the largest u64 is stored with the same bits as -1, and
  // the route reads it back unchanged.
  EXPECT_EQ(query_text("SELECT remote_id FROM nodes"), "-1");
  // A registration without a name gets "Harborvale-" followed by the ID in decimal.
  EXPECT_EQ(handle_node_status(db, tools_, kMax)->display_name, "Harborvale-18446744073709551615");

  // An empty name given explicitly is kept and not replaced by the default.
  ASSERT_TRUE(register_node(db, reg(9, false, std::nullopt, "")));
  EXPECT_EQ(handle_node_status(db, tools_, 9)->display_name, "");

  // The password is hashed exactly as sent, spaces included.
  ASSERT_TRUE(register_node(db, reg(9, true, " pw ")));
  EXPECT_EQ(query_text("SELECT password_hash FROM nodes WHERE remote_id = 9"), "hash: pw ");
  // Passwords are not trimmed, so "pw" does not verify against the stored " pw ".
  EXPECT_EQ(connect_node(db, {1, 9, "pw"}).error(), (RouteError{401, "invalid password"}));
  EXPECT_TRUE(connect_node(db, {1, 9, " pw "}));

  // Registering again without protection (a node without a secret proves
  // itself by its current password) drops the stored hash.
  ASSERT_TRUE(register_node(db, reg(9, false, " pw ")));
  // require_password is stored as 0, and the hash becomes NULL.
  EXPECT_EQ(query_text("SELECT require_password || '/' || ifnull(password_hash, 'NULL') FROM nodes "
                       "WHERE remote_id = 9"),
            "0/NULL");
  auto open = connect_node(db, {1, 9, std::nullopt});
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->requires_password);

  // A clock at the largest u64 still round-trips through last_seen_unix_ms.
  now_ = 18446744073709551615ULL;
  ASSERT_TRUE(register_node(db, reg(10)));
  EXPECT_EQ(handle_node_status(db, tools_, 10)->last_seen_unix_ms, now_);
}

TEST_F(NodeRoutesTest, DisplayNamesUpTo256CharactersAreStored) {
  auto db = open_db();
  std::string name;
  // 256 characters take 512 bytes and are accepted, while 257 are refused, so the limit counts
  // characters, not bytes.
  for (int i = 0; i < 256; ++i) name += "\u00e9";  // two bytes each
  ASSERT_TRUE(register_node(db, reg(5, false, std::nullopt, name)));
  EXPECT_EQ(handle_node_status(db, tools_, 5)->display_name, name);
  EXPECT_EQ(register_node(db, reg(5, false, std::nullopt, name + "x")).error(),
            (RouteError{400, "display_name too long"}));
}

TEST_F(NodeRoutesTest, AnUnchangedPasswordKeepsItsHashWithoutHashingAgain) {
  int hashes = 0;
  auto passwords = fake_passwords();
  // Wraps the fake hash to count how often hashing actually runs.
  passwords.hash = [&hashes, inner = passwords.hash](std::string_view password) {
    ++hashes;
    return inner(password);
  };
  hasher_ = passwords;
  auto opened = NodeDatabase::open(path_);
  ASSERT_TRUE(opened);
  auto& db = *opened;
  // Reads back row 4's hash, or "NULL" if it has none.
  const auto stored = [&] { return query_text("SELECT ifnull(password_hash, 'NULL') FROM nodes WHERE remote_id = 4"); };
  // A bound node may change its password freely.
  const auto secret = crypto::new_node_secret();

  const struct {
    std::optional<std::string> password;  // nullopt: registered without one
    int hashes_after;
    const char* stored;
  } steps[] = {
      {"pw", 1, "hash:pw"},  {"pw", 1, "hash:pw"},         {"pw ", 2, "hash:pw "},  {"pw", 3, "hash:pw"},
      {std::nullopt, 3, "NULL"}, {"pw", 4, "hash:pw"},
  };
  for (const auto& step : steps) {
    const bool protect = step.password.has_value();
    ASSERT_TRUE(register_node(db, with_secret(reg(4, protect, step.password), secret)));
    EXPECT_EQ(hashes, step.hashes_after) << step.stored;
    EXPECT_EQ(stored(), step.stored);
  }
  // Another node with the same password gets its own hash.
  ASSERT_TRUE(register_node(db, reg(8, true, "pw")));
  // The remembered hash is tied to ID 4, so node 8 with the same password costs a fifth hash.
  EXPECT_EQ(hashes, 5);
}

TEST_F(NodeRoutesTest, OnlineWindowEdges) {
  auto db = open_db();
  ASSERT_TRUE(register_node(db, reg(3)));
  const struct {
    std::int64_t age_ms;
    bool online;
  } cases[] = {{0, true}, {40000, true}, {40001, false}, {-5000, true}};
  for (const auto& c : cases) {
    now_ = kNow + c.age_ms;
    EXPECT_EQ(handle_node_status(db, tools_, 3)->online, c.online) << c.age_ms;
    auto connect = connect_node(db, {1, 3, std::nullopt});
    EXPECT_EQ(connect.has_value(), c.online) << c.age_ms;
    if (!c.online) {
      EXPECT_EQ(connect.error(), (RouteError{409, "target is offline"}));
    }
  }
}

TEST_F(NodeRoutesTest, ConnectChecksInOrder) {
  auto db = open_db();
  ASSERT_TRUE(register_node(db, reg(5, true, "right")));
  // Row 6 requires a password but has no hash. It supplies all eight columns of the current
  // schema, in order.
  exec("INSERT INTO nodes VALUES (6, 'no hash', 1, NULL, " + std::to_string(kNow) + ", NULL, NULL, NULL)");
  const struct {
    NodeConnectHttpRequest request;
    RouteError error;
  } cases[] = {
      {{0, 5, "right"}, {400, "source_remote_id and target_remote_id must be > 0"}},
      {{1, 0, "right"}, {400, "source_remote_id and target_remote_id must be > 0"}},
      {{1, 77, "right"}, {404, "target remote id not found"}},
      {{1, 5, std::nullopt}, {401, "password is required"}},
      {{1, 5, "wrong"}, {401, "invalid password"}},
      {{1, 5, ""}, {500, "password verification failed: password is empty"}},
      {{1, 6, "any"}, {500, "target password hash missing"}},
      {{1, 5, std::string(passwords::kMaxPasswordBytes + 1, 'p')}, {400, "password too long"}},
  };
  for (const auto& c : cases) {
    auto answer = connect_node(db, c.request);
    ASSERT_FALSE(answer) << c.error.message;
    EXPECT_EQ(answer.error(), c.error);
  }
  now_ = kNow + 40001;
  // Once the target is offline, even a wrong password gets 409, so the offline check comes before
  // the password check.
  EXPECT_EQ(connect_node(db, {1, 5, "wrong"}).error(), (RouteError{409, "target is offline"}));
}

TEST_F(NodeRoutesTest, ConnectFromAnUnknownSourceGetsASessionCode) {
  auto db = open_db();
  ASSERT_TRUE(register_node(db, reg(123456789, true, "pw")));
  now_ = kNow + 7;
  auto answer = connect_node(db, {987654321, 123456789, "pw"});
  ASSERT_TRUE(answer);
  api::NodeConnectHttpResponse expected;
  expected.source_remote_id = 987654321;
  expected.target_remote_id = 123456789;
  expected.requires_password = true;
  expected.session_code = answer->session_code;
  EXPECT_EQ(*answer, expected);
  // An unknown source ID is accepted and adds no row for itself.
  EXPECT_EQ(query_text("SELECT count(*) FROM nodes"), "1");
  // The code is a relay ticket for the target, good once.
  ASSERT_TRUE(answer->session_code);
  // admit_client accepts the code once and refuses it on a second use.
  EXPECT_EQ(admission_.admit_client(123456789, *answer->session_code), std::nullopt);
  EXPECT_NE(admission_.admit_client(123456789, *answer->session_code), std::nullopt);
  // Each successful connect issues a new code.
  EXPECT_NE(connect_node(db, {987654321, 123456789, "pw"})->session_code, answer->session_code);
}

TEST_F(NodeRoutesTest, AClientBeyondItsUnusedTicketsIsRefusedBeforeAnyPasswordWork) {
  auto db = open_db();
  ASSERT_TRUE(register_node(db, reg(3, true, "pw")));
  std::vector<std::string> codes;
  // Fills kClient's quota with unused tickets for target 3.
  for (std::size_t i = 0; i < admission::kMaxTicketsPerClient; ++i) {
    codes.push_back(*connect_node(db, {1, 3, "pw"})->session_code);
  }

  auto check = passwords::PasswordWork::deferred();
  auto refused = handle_node_connect(db, tools_, admission_, {1, 3, "pw"}, kClient, check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().message, "too many unused tickets");
  EXPECT_EQ(refused.error().retry_after, admission::kTicketLifetime);
  // The deferred work asks for no verify task, so the refusal came before any password check.
  EXPECT_EQ(check.missing(), std::nullopt);
  // Another client connects as before, and a used ticket frees its place.
  auto other = passwords::PasswordWork::immediate(hasher_);
  EXPECT_TRUE(handle_node_connect(db, tools_, admission_, {1, 3, "pw"}, "192.0.2.2", other));
  // Using one ticket frees a place for kClient, so its next connect succeeds.
  ASSERT_EQ(admission_.admit_client(3, codes.front()), std::nullopt);
  EXPECT_TRUE(connect_node(db, {1, 3, "pw"}));
}

TEST_F(NodeRoutesTest, DatabaseFailuresBecomeRouteErrors) {
  auto db = open_db();
  EXPECT_EQ(handle_node_status(db, tools_, 1).error(), (RouteError{404, "remote id not found"}));

  // SQLite cannot turn 'yes' or 'later' into integers, so it stores them as text in the integer
  // columns.
  exec("INSERT INTO nodes (remote_id, display_name, require_password, password_hash, last_seen_unix_ms) "
       "VALUES (8, 'typed wrong', 'yes', NULL, 'later')");
  // status reports a row it cannot read as not found.
  EXPECT_EQ(handle_node_status(db, tools_, 8).error(), (RouteError{404, "remote id not found"}));
  auto connect = connect_node(db, {1, 8, std::nullopt});
  ASSERT_FALSE(connect);
  EXPECT_EQ(connect.error().status, 500);
  // connect reports the same unreadable row as a server error.
  EXPECT_TRUE(connect.error().message.starts_with("node lookup failed: ")) << connect.error().message;

  exec("CREATE TRIGGER refuse BEFORE INSERT ON nodes BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END;");
  EXPECT_EQ(register_node(db, reg(4)).error(), (RouteError{400, "failed to persist node: refused by trigger"}));
  // The connection stays usable after a failure.
  exec("DROP TRIGGER refuse");
  // The failed insert left the connection usable; once the trigger is dropped, the same
  // registration succeeds.
  EXPECT_TRUE(register_node(db, reg(4)));
}


TEST_F(NodeRoutesTest, FirstSecretBindsTheRemoteIdAndOtherSecretsChangeNothing) {
  auto db = open_db();
  const std::string secret = crypto::new_node_secret();
  ASSERT_TRUE(register_node(db, with_secret(reg(5, true, "pw", "office"), secret)));
  // A first registration with a secret binds that secret for admit_host.
  EXPECT_EQ(admission_.admit_host(5, secret), std::nullopt);
  const std::string row = "SELECT display_name || require_password || password_hash || last_seen_unix_ms || "
                          "hex(node_secret_hash) FROM nodes WHERE remote_id = 5";
  const std::string before = query_text(row);

  // Moves the clock on, so any refused call that did write would change last_seen in the compared
  // row.
  now_ += 1000;
  const struct {
    const char* what;
    std::optional<std::string> secret;
    RouteError error;
  } refused[] = {
      {"no secret", std::nullopt, {403, "node secret mismatch"}},
      {"another secret", crypto::new_node_secret(), {403, "node secret mismatch"}},
      {"a secret in the wrong form", secret + "=", {400, "invalid node_secret"}},
      {"a secret too short", secret.substr(0, 42), {400, "invalid node_secret"}},
  };
  for (const auto& c : refused) {
    // "explode" would fail the hasher: a refused registration never reaches it.
    EXPECT_EQ(register_node(db, with_secret(reg(5, true, "explode", "taken"), c.secret)).error(),
              c.error)
        << c.what;
    // The same refusals apply without a password, so no refused request changes the row.
    EXPECT_EQ(register_node(db, with_secret(reg(5, false), c.secret)).error(), c.error) << c.what;
    EXPECT_EQ(query_text(row), before) << c.what;
  }
  EXPECT_EQ(admission_.admit_host(5, secret), std::nullopt);

  // The owner registers on as before, and changes its settings.
  ASSERT_TRUE(register_node(db, with_secret(reg(5, false, std::nullopt, "renamed"), secret)));
  EXPECT_EQ(handle_node_status(db, tools_, 5)->display_name, "renamed");
  // The owner dropped protection, so connecting without a password works.
  EXPECT_TRUE(connect_node(db, {1, 5, std::nullopt}));
}

TEST_F(NodeRoutesTest, RowsWithoutASecretAreBoundByTheirNextRegistration) {
  // The table as the previous release left it: no secret column at all.
  exec(std::string(kFirstTable) + "INSERT INTO nodes VALUES (6, 'old node', 0, NULL, 1700000000000);");
  const std::string secret = crypto::new_node_secret();
  {
    auto db = open_db();
    // An old unbound row works as before.
    EXPECT_TRUE(connect_node(db, {1, 6, std::nullopt}));
    // An old client registers on without a secret; the row stays unbound and no host is admitted.
    ASSERT_TRUE(register_node(db, reg(6, false, std::nullopt, "old node")));
    EXPECT_EQ(query_text("SELECT node_secret_hash FROM nodes WHERE remote_id = 6"), "<null>");
    // Registering without a secret leaves the row unbound, so no secret is admitted as host 6.
    EXPECT_NE(admission_.admit_host(6, secret), std::nullopt);
    ASSERT_TRUE(register_node(db, with_secret(reg(6), secret)));
    EXPECT_EQ(admission_.admit_host(6, secret), std::nullopt);
    // Once bound, registering without a secret is refused.
    EXPECT_EQ(register_node(db, reg(6)).error(), (RouteError{403, "node secret mismatch"}));
  }
  // After a restart the relay finds the bound secret in the table, read
  // beside the open writer.
  admission::Admission restarted;
  // The writer connection stays open while the reader opens the same file.
  auto db = open_db();
  auto reader = NodeSecretReader::open(path_);
  ASSERT_TRUE(reader) << reader.error();
  // The lambda holds a copy of the reader's shared_ptr, so the reader lives as long as the lookup.
  restarted.set_node_secret_lookup([reader = *reader](std::uint64_t id) { return reader->bound_secret(id); });
  EXPECT_EQ(restarted.admit_host(6, secret), std::nullopt);
  EXPECT_EQ(restarted.admit_host(6, crypto::new_node_secret()), "node secret mismatch for host 6");
  // An ID with no row gives an empty optional from bound_secret, which admission reports as an
  // unknown host.
  EXPECT_EQ(restarted.admit_host(77, secret), "unknown host 77");
  // The stored binding is the 32-byte SHA-256 digest.
  EXPECT_EQ(query_text("SELECT length(node_secret_hash) FROM nodes WHERE remote_id = 6"), "32");
}

TEST_F(NodeRoutesTest, AProtectedRowWithoutASecretIsBoundOnlyByItsCurrentPassword) {
  exec("CREATE TABLE nodes (remote_id INTEGER PRIMARY KEY, display_name TEXT NOT NULL, "
       "require_password INTEGER NOT NULL, password_hash TEXT, last_seen_unix_ms INTEGER NOT NULL);"
       "INSERT INTO nodes VALUES (7, 'old node', 1, 'hash:right', 1700000000000);");
  auto db = open_db();
  const std::string row = "SELECT display_name || require_password || password_hash || last_seen_unix_ms || "
                          "ifnull(hex(node_secret_hash), 'unbound') FROM nodes WHERE remote_id = 7";
  const std::string before = query_text(row);
  const std::string stranger = crypto::new_node_secret();
  // A stranger's secret, with or without a password, and a wrong password without a secret are all
  // refused alike.
  const NodeRegisterHttpRequest refused[] = {
      with_secret(reg(7, false, std::nullopt, "taken"), stranger),
      with_secret(reg(7, true, "guess", "taken"), stranger),
      with_secret(reg(7, false, "guess", "taken"), stranger),
      reg(7, true, "guess", "taken"),
  };
  for (const auto& request : refused) {
    EXPECT_EQ(register_node(db, request).error(), (RouteError{403, "current node password required"}));
    EXPECT_EQ(query_text(row), before);
  }
  // A protected row that has no secret needs its current password before anything can change it.
  EXPECT_TRUE(needs_password_proof(db, 7));
  // An overlong proof is refused before it is checked.
  EXPECT_EQ(register_node(db, reg(7, false, std::string(passwords::kMaxPasswordBytes + 1, 'p'))).error(),
            (RouteError{400, "password too long"}));
  EXPECT_NE(admission_.admit_host(7, stranger), std::nullopt);

  // The real node brings its password: bound, keeping the stored hash (no new Argon2 run).
  int hashes = 0;
  // Replaced so that any new hashing is counted and would store "hash:new".
  hasher_.hash = [&hashes](std::string_view) -> passwords::HashOutcome {
    ++hashes;
    return "hash:new";
  };
  const std::string secret = crypto::new_node_secret();
  ASSERT_TRUE(register_node(db, with_secret(reg(7, true, "right", "old node"), secret)));
  // Proving "right" binds the row and keeps "hash:right" without hashing again.
  EXPECT_EQ(hashes, 0);
  EXPECT_EQ(query_text("SELECT password_hash || length(node_secret_hash) FROM nodes WHERE remote_id = 7"),
            "hash:right32");
  EXPECT_EQ(admission_.admit_host(7, secret), std::nullopt);
  // Once bound, the row no longer needs a password proof.
  EXPECT_FALSE(needs_password_proof(db, 7));
  // From then on the secret rules: its owner may change the password.
  EXPECT_EQ(register_node(db, with_secret(reg(7, true, "right"), stranger)).error(),
            (RouteError{403, "node secret mismatch"}));
  // A password change under the owner's secret is hashed once.
  ASSERT_TRUE(register_node(db, with_secret(reg(7, true, "newer"), secret)));
  EXPECT_EQ(hashes, 1);
}

TEST_F(NodeRoutesTest, WithoutItsPasswordOutcomeARouteChangesNothingAndAsksForIt) {
  auto db = open_db();
  auto passwords = passwords::PasswordWork::deferred();
  // Nothing is written yet; the route returns kPasswordPending and asks for a hash of "pw".
  EXPECT_EQ(handle_node_register(db, tools_, admission_, reg(3, true, "pw"), kClient, passwords).error(), kPasswordPending);
  ASSERT_EQ(passwords.missing(), passwords::PasswordTask(passwords::HashTask{"pw"}));
  EXPECT_EQ(query_text("SELECT count(*) FROM nodes"), "0");
  passwords.provide(*passwords.missing(), passwords::HashOutcome("hash:pw"));
  // The same work object, now holding the hash, lets the repeated call complete.
  ASSERT_TRUE(handle_node_register(db, tools_, admission_, reg(3, true, "pw"), kClient, passwords));
  EXPECT_EQ(query_text("SELECT password_hash FROM nodes WHERE remote_id = 3"), "hash:pw");

  auto check = passwords::PasswordWork::deferred();
  EXPECT_EQ(handle_node_connect(db, tools_, admission_, {1, 3, "pw"}, kClient, check).error(), kPasswordPending);
  // A verify task carries the password and the stored hash.
  ASSERT_EQ(check.missing(), passwords::PasswordTask(passwords::VerifyTask{"pw", "hash:pw"}));
  check.provide(*check.missing(), passwords::VerifyOutcome(std::unexpected("broken")));
  EXPECT_EQ(handle_node_connect(db, tools_, admission_, {1, 3, "pw"}, kClient, check).error(),
            (RouteError{500, "password verification failed: broken"}));
}

TEST_F(NodeRoutesTest, Argon2PasswordsAreStoredAsPhcAndChecked) {
  hasher_ = passwords::argon2_hasher();
  auto opened = NodeDatabase::open(path_);
  ASSERT_TRUE(opened);
  auto& db = *opened;
  ASSERT_TRUE(register_node(db, reg(11, true, " pw ")));
  // The hash is stored as a PHC string that starts with the Argon2id prefix shown.
  EXPECT_TRUE(query_text("SELECT password_hash FROM nodes").starts_with("$argon2id$v=19$m=19456,t=2,p=1$"));
  EXPECT_TRUE(connect_node(db, {1, 11, " pw "}));
  EXPECT_EQ(connect_node(db, {1, 11, "pw"}).error(), (RouteError{401, "invalid password"}));
  // An empty password gives the Argon2 verifier's own error, passed through as a 500.
  EXPECT_EQ(connect_node(db, {1, 11, ""}).error(),
            (RouteError{500, "password verification failed: Invalid password format"}));
}

TEST_F(NodeRoutesTest, OnlyABoundNodesOwnRegistrationAsksForItsRunAsProven) {
  exec("CREATE TABLE nodes (remote_id INTEGER PRIMARY KEY, display_name TEXT NOT NULL, "
       "require_password INTEGER NOT NULL, password_hash TEXT, last_seen_unix_ms INTEGER NOT NULL);"
       "INSERT INTO nodes VALUES (7, 'old node', 1, 'hash:right', 1700000000000);");
  auto db = open_db();
  const std::string secret = crypto::new_node_secret();
  ASSERT_TRUE(register_node(db, with_secret(reg(5, true, "pw"), secret)));
  // The server restarted: what it remembered of passwords is gone.
  tools_.recent_passwords = RecentPasswords();
  const struct {
    const char* what;
    NodeRegisterHttpRequest request;
    std::optional<std::uint64_t> proven;
  } cases[] = {
      {"a bound node's heartbeat", with_secret(reg(5, true, "pw"), secret), 5},
      {"a bound node's new password", with_secret(reg(5, true, "new"), secret), 5},
      {"a new node", with_secret(reg(6, true, "pw"), crypto::new_node_secret()), std::nullopt},
      {"a node proving its password to bind", with_secret(reg(7, true, "right"), secret), std::nullopt},
  };
  for (const auto& c : cases) {
    auto passwords = passwords::PasswordWork::deferred();
    EXPECT_EQ(handle_node_register(db, tools_, admission_, c.request, kClient, passwords).error(), kPasswordPending) << c.what;
    EXPECT_EQ(passwords.proven_node(), c.proven) << c.what;
  }
}

TEST(RecentPasswords, WhenFullTheNodeThatRegisteredLeastRecentlyIsForgotten) {
  RecentPasswords recent(3);
  for (std::uint64_t id = 1; id <= 3; ++id) recent.remember(id, "pw", "hash:" + std::to_string(id));
  // Node 1 registers again, so node 2 is now the least recent.
  recent.remember(1, "pw", "hash:1");
  // The order is now 2, 3, 1, so adding 4 evicts 2.
  recent.remember(4, "pw", "hash:4");
  EXPECT_EQ(recent.size(), 3u);
  EXPECT_EQ(recent.stored_hash_for(2, "pw"), std::nullopt);
  for (std::uint64_t id : {1, 3, 4}) EXPECT_EQ(recent.stored_hash_for(id, "pw"), "hash:" + std::to_string(id)) << id;
  // A wrong password for a remembered ID gives nothing.
  EXPECT_EQ(recent.stored_hash_for(1, "other"), std::nullopt);
  // Forgetting 3 leaves 1 and 4. Adding 5 fills the cache again, and adding 6 evicts 1, the least
  // recent.
  recent.forget(3);
  recent.remember(5, "pw", "hash:5");
  recent.remember(6, "pw", "hash:6");
  EXPECT_EQ(recent.stored_hash_for(1, "pw"), std::nullopt);
  EXPECT_EQ(recent.stored_hash_for(4, "pw"), "hash:4");
}

}  // namespace
}  // namespace harborvale::nodes
