/*
 * Implements NodeDatabase over one SQLite connection. `open` creates or upgrades the schema and
 * counts rows. Each call prepares its statement once into a slot of Impl and reuses it, and
 * StatementUse resets it after each use. New remote IDs go through insert_node, which does all of
 * its work in one transaction: it checks the customer's allowance, finds room, inserts the row,
 * drops the ID's own retired binding and binds its secret. Finding room at the cap deletes the
 * oldest old-enough one-shot row and retires its binding. Impl keeps in-memory counts of rows and
 * retired bindings, so the cap check rarely needs a count query.
 */
#include "harborvale/nodes/node_database.hpp"

#include "columns.hpp"
#include "sqlite_handles.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <fmt/format.h>
#include <utility>

namespace harborvale::nodes {
namespace {

using detail::digest_column;
using detail::from_column;
using detail::kSecretLookup;
using detail::SqliteHandle;
using detail::StatementHandle;
using detail::to_column;

// Read-write, create, URI file names, no internal mutex: the connection is
// only ever used by the HTTP thread.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the flag combination; any change to kOpenFlags fails the build here.
static_assert(kOpenFlags == 0x8046);

// The stored schema and statement texts are kept byte for byte: other tools
// read the table with these exact definitions.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS nodes (\n"
    "                remote_id INTEGER PRIMARY KEY,\n"
    "                display_name TEXT NOT NULL,\n"
    "                require_password INTEGER NOT NULL,\n"
    "                password_hash TEXT,\n"
    "                last_seen_unix_ms INTEGER NOT NULL\n"
    "            );";

// Leaves node_secret_hash and both first_registered columns alone, so a heartbeat keeps the
// binding. Because last_seen_unix_ms then differs from first_registered_unix_ms, the row drops out
// of the one-shot index.
constexpr std::string_view kUpsertNode =
    "INSERT INTO nodes (remote_id, display_name, require_password, password_hash, last_seen_unix_ms)\n"
    "                 VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "                 ON CONFLICT(remote_id) DO UPDATE SET\n"
    "                    display_name = excluded.display_name,\n"
    "                    require_password = excluded.require_password,\n"
    "                    password_hash = excluded.password_hash,\n"
    "                    last_seen_unix_ms = excluded.last_seen_unix_ms";

constexpr std::string_view kStatusLookup =
    "SELECT display_name, require_password, last_seen_unix_ms FROM nodes WHERE remote_id = ?1";

constexpr std::string_view kConnectLookup =
    "SELECT require_password, password_hash, last_seen_unix_ms FROM nodes WHERE remote_id = ?1";

// Added after the table above was fixed; older databases get them at start-up.
constexpr std::string_view kAddSecretColumn = "ALTER TABLE nodes ADD COLUMN node_secret_hash BLOB";
constexpr std::string_view kAddFirstRegisteredColumn = "ALTER TABLE nodes ADD COLUMN first_registered_unix_ms INTEGER";
// Changes nothing when the remote ID has no row; both callers run it only after writing that row
// in the same transaction.
constexpr std::string_view kBindSecret = "UPDATE nodes SET node_secret_hash = ?2 WHERE remote_id = ?1";

// A one-shot row: no password, and its first registration was its last. Only
// such rows are in the index, so finding the oldest costs nothing however
// many nodes heartbeat; a heartbeat takes its row out.
#define HARBORVALE_ONE_SHOT \
  "first_registered_unix_ms = last_seen_unix_ms AND require_password = 0 AND password_hash IS NULL"
// A partial index: rows enter and leave it as their columns change. Older rows with NULL
// first_registered_unix_ms never satisfy the equality, so they are never in it and never make
// room.
constexpr std::string_view kOneShotIndex =
    "CREATE INDEX IF NOT EXISTS nodes_one_shot ON nodes (first_registered_unix_ms) WHERE " HARBORVALE_ONE_SHOT;
// ?1: the latest first registration that may make room.
constexpr std::string_view kFindOneShot =
    "SELECT remote_id FROM nodes INDEXED BY nodes_one_shot WHERE " HARBORVALE_ONE_SHOT
    " AND first_registered_unix_ms <= ?1 ORDER BY first_registered_unix_ms LIMIT 1";
#undef HARBORVALE_ONE_SHOT
// make_room runs it only after kRetireBinding, so a bound secret is copied out before its row
// goes.
constexpr std::string_view kDeleteNode = "DELETE FROM nodes WHERE remote_id = ?1";
// A new remote ID: its first registration is now, by the customer in ?6.
constexpr std::string_view kInsertNode =
    "INSERT INTO nodes (remote_id, display_name, require_password, password_hash, last_seen_unix_ms, "
    "first_registered_unix_ms, first_registered_by) VALUES (?1, ?2, ?3, ?4, ?5, ?5, ?6)";
// A full count of the table; room_for_new_row runs it only at the cap, at most once per
// kRecountIntervalMs, besides once at open.
constexpr std::string_view kCountNodes = "SELECT count(*) FROM nodes";

// Who added each row, for the rate of new IDs per customer; rows from before
// it was kept hold NULL and count for nobody.
constexpr std::string_view kAddFirstRegisteredByColumn = "ALTER TABLE nodes ADD COLUMN first_registered_by TEXT";
// Partial index over rows with a known customer, ordered by first registration, which
// kCustomerOldestOfAllowance walks newest first.
constexpr std::string_view kByCustomerIndex =
    "CREATE INDEX IF NOT EXISTS nodes_by_customer ON nodes (first_registered_by, first_registered_unix_ms) "
    "WHERE first_registered_by IS NOT NULL";
// ?1 the customer, ?2 the start of the window, ?3 the allowance less one:
// a row found is the newest of the allowance, and the customer may add again
// once it leaves the window.
constexpr std::string_view kCustomerOldestOfAllowance =
    "SELECT first_registered_unix_ms FROM nodes INDEXED BY nodes_by_customer WHERE first_registered_by = ?1 "
    "AND first_registered_unix_ms > ?2 ORDER BY first_registered_unix_ms DESC LIMIT 1 OFFSET ?3";

// A remote ID stays bound to its first secret when its row makes room, so
// that nobody else can take it; only its own node takes it back.
constexpr std::string_view kRetiredBindings =
    "CREATE TABLE IF NOT EXISTS retired_bindings (remote_id INTEGER PRIMARY KEY, node_secret_hash BLOB NOT NULL)";
// Replaces any earlier entry for the ID. A row with no secret copies nothing, so sqlite3_changes
// is 0 and the retired count is unchanged.
constexpr std::string_view kRetireBinding =
    "INSERT OR REPLACE INTO retired_bindings (remote_id, node_secret_hash) "
    "SELECT remote_id, node_secret_hash FROM nodes WHERE remote_id = ?1 AND node_secret_hash IS NOT NULL";
constexpr std::string_view kRetiredLookup = "SELECT node_secret_hash FROM retired_bindings WHERE remote_id = ?1";
constexpr std::string_view kDropRetired = "DELETE FROM retired_bindings WHERE remote_id = ?1";
constexpr std::string_view kCountRetired = "SELECT count(*) FROM retired_bindings";

// Rows deleted by hand leave the remembered count too high; at the cap it is
// taken again from the table, at most this often.
constexpr std::uint64_t kRecountIntervalMs = 60 * 1000;

// Fail the build if any of these stored texts changes length, since they must stay byte for byte.
static_assert(kSchema.size() == 278);
static_assert(kUpsertNode.size() == 445);
static_assert(kStatusLookup.size() == 88);
static_assert(kConnectLookup.size() == 89);


// Names a storage class for error texts; any value not listed reads as Null.
std::string_view storage_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

// Resets a cached statement when a lookup or write is done with it.
class StatementUse {
 public:
  explicit StatementUse(sqlite3_stmt* statement) : statement_(statement) {}
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  // Resetting and clearing the bindings lets the cached statement run again and drops its pointers
  // to the caller's SQLITE_STATIC buffers.
  ~StatementUse() {
    if (statement_ == nullptr) return;
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
  }
  // Hands the reset on to a later StatementUse.
  void release() noexcept { statement_ = nullptr; }

 private:
  sqlite3_stmt* statement_;
};

// Only the INTEGER storage class is accepted; SQLite's own conversion of text or real values is
// not used.
std::expected<std::int64_t, std::string> integer_column(sqlite3_stmt* statement, int index) {
  const int type = sqlite3_column_type(statement, index);
  if (type != SQLITE_INTEGER) {
    return std::unexpected(fmt::format("invalid column type {} at index {}, name {}", storage_type_name(type), index,
                                       sqlite3_column_name(statement, index)));
  }
  return sqlite3_column_int64(statement, index);
}

std::expected<std::optional<std::string>, std::string> optional_text_column(sqlite3_stmt* statement, int index) {
  const int type = sqlite3_column_type(statement, index);
  if (type == SQLITE_NULL) return std::nullopt;
  if (type != SQLITE_TEXT) {
    return std::unexpected(fmt::format("invalid column type {} at index {}, name {}", storage_type_name(type), index,
                                       sqlite3_column_name(statement, index)));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
  // The length comes from sqlite3_column_bytes, so text with embedded NUL bytes is kept whole.
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

// Like optional_text_column, but a NULL is an error that names the column.
std::expected<std::string, std::string> text_column(sqlite3_stmt* statement, int index) {
  auto text = optional_text_column(statement, index);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) {
    return std::unexpected(
        fmt::format("invalid column type Null at index {}, name {}", index, sqlite3_column_name(statement, index)));
  }
  return std::move(**text);
}

// Field 1 of each table_info row is the column name. A failed prepare counts as absent, and
// add_column then tries the ALTER and reports its error.
bool has_column(sqlite3* db, std::string_view column) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(nodes)", -1, &raw, nullptr) != SQLITE_OK) return false;
  StatementHandle info(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (name != nullptr && std::string_view(name) == column) return true;
  }
  return false;
}

std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return {};
}

// Adds a column that a table written by an older version lacks.
std::expected<void, std::string> add_column(sqlite3* db, std::string_view column, std::string_view sql) {
  // Checking first lets open run on a table that already has the column, where ALTER TABLE ADD
  // COLUMN would fail.
  if (has_column(db, column)) return {};
  return exec(db, sql);
}

// The single count of a `SELECT count(*)`.
std::expected<std::uint64_t, std::string> count_of(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  StatementHandle statement(raw);
  if (sqlite3_step(raw) != SQLITE_ROW) return std::unexpected(std::string(sqlite3_errmsg(db)));
  return static_cast<std::uint64_t>(sqlite3_column_int64(raw, 0));
}

// The values of `row` as ?1 to ?5 of an insert or upsert.
int bind_row(sqlite3_stmt* s, const NodeRow& row) {
  // Stops at the first failing bind and returns its code. Text is bound SQLITE_STATIC, so `row`
  // must outlive the step.
  int rc = sqlite3_bind_int64(s, 1, to_column(row.remote_id));
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_text(s, 2, row.display_name.data(), static_cast<int>(row.display_name.size()), SQLITE_STATIC);
  }
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, row.require_password ? 1 : 0);
  if (rc == SQLITE_OK) {
    rc = row.password_hash ? sqlite3_bind_text(s, 4, row.password_hash->data(),
                                               static_cast<int>(row.password_hash->size()), SQLITE_STATIC)
                           : sqlite3_bind_null(s, 4);
  }
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 5, to_column(row.last_seen_unix_ms));
  return rc;
}

}  // namespace

// Example: last seen at 1000 and now 41000 gives age 40000, which is online; at now 41001 it is
// not. A last_seen after now gives age 0, online.
bool is_node_online(std::uint64_t last_seen_ms, std::uint64_t now_ms) noexcept {
  const std::uint64_t age = now_ms > last_seen_ms ? now_ms - last_seen_ms : 0;
  return age <= ONLINE_WINDOW_MS;
}

// Holds the connection, the cached statements and the counts the cap checks use; the header sees
// it only as an incomplete type behind impl_.
struct NodeDatabase::Impl {
  std::string last_error() const;
  std::expected<sqlite3_stmt*, std::string> statement(StatementHandle& slot, std::string_view sql);
  // Runs a lookup by remote ID and leaves the statement on its first row;
  // the caller resets it once the row is read.
  std::expected<sqlite3_stmt*, LookupError> first_row(StatementHandle& slot, std::string_view sql,
                                                      std::uint64_t remote_id);
  std::expected<void, std::string> write_row(const NodeRow& row);
  std::expected<void, std::string> bind_secret(std::uint64_t remote_id, const crypto::Sha256Digest& digest);
  // Runs a statement that writes, with ?1 a remote ID or a time.
  std::expected<void, std::string> run(StatementHandle& slot, std::string_view sql, std::uint64_t value);
  std::expected<std::uint64_t, std::string> count_rows();
  // Whether a new row fits at `now_ms`, and what must go to make room.
  struct Room {
    bool fits = false;
    // The one-shot row that may go, when the table is at its cap.
    std::optional<std::uint64_t> make_room_from;
  };
  std::expected<Room, std::string> room_for_new_row(std::uint64_t now_ms);
  // How long `customer` waits before adding at `now_ms`; nullopt for now.
  std::expected<std::optional<std::uint64_t>, std::string> customer_wait(const std::string& customer,
                                                                         std::uint64_t now_ms);
  // Deletes a one-shot row, keeping its binding.
  std::expected<void, std::string> make_room(std::uint64_t remote_id);

  RegistryLimits limits;
  // Rows in the table, as counted at `counted_at_ms` and followed since.
  std::uint64_t rows = 0;
  // Time of the last full count. Between counts `rows` is followed by insert_node alone; at the
  // cap it is counted again once kRecountIntervalMs has passed.
  std::uint64_t counted_at_ms = 0;
  // Rows of retired_bindings, counted at start and followed since.
  std::uint64_t retired = 0;

  // Statements are finalised before the connection closes.
  SqliteHandle db;
  // Each slot is empty until `statement` first prepares its SQL into it.
  StatementHandle upsert;
  StatementHandle status;
  StatementHandle connect;
  StatementHandle secret;
  StatementHandle bind;
  StatementHandle insert;
  StatementHandle one_shot;
  StatementHandle remove;
  StatementHandle count;
  StatementHandle customer_rows;
  StatementHandle retire;
  StatementHandle retired_lookup;
  StatementHandle drop_retired;
};

// Each schema step runs only if the ones before it succeeded, and the first error becomes the
// single "failed to initialize schema" text.
std::expected<NodeDatabase, std::string> NodeDatabase::open(const std::string& path, RegistryLimits limits) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle that carries the message; without one only the
    // result code can be described.
    const char* message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return std::unexpected(fmt::format("failed to open sqlite db at {}: {}", path, message));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // WAL with synchronous=NORMAL: every node re-registers every 10 s, and this
  // keeps each upsert cheap without losing committed rows on a crash.
  const std::string batch = fmt::format("{}\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;", kSchema);
  auto ready = exec(db.get(), batch);
  // The columns are added before the indexes that name them, so an older table has them by the
  // time those indexes are created.
  if (ready) ready = add_column(db.get(), "node_secret_hash", kAddSecretColumn);
  if (ready) ready = add_column(db.get(), "first_registered_unix_ms", kAddFirstRegisteredColumn);
  if (ready) ready = add_column(db.get(), "first_registered_by", kAddFirstRegisteredByColumn);
  if (ready) ready = exec(db.get(), kOneShotIndex);
  if (ready) ready = exec(db.get(), kByCustomerIndex);
  if (ready) ready = exec(db.get(), kRetiredBindings);
  // Impl is built before the counts so that count_rows can prepare its cached statement on this
  // connection.
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  impl->limits = limits;
  if (ready) {
    auto rows = impl->count_rows();
    auto retired = count_of(impl->db.get(), kCountRetired);
    if (!rows) {
      ready = std::unexpected(std::move(rows.error()));
    } else if (!retired) {
      ready = std::unexpected(std::move(retired.error()));
    } else {
      impl->rows = *rows;
      impl->retired = *retired;
    }
  }
  if (!ready) return std::unexpected(fmt::format("failed to initialize schema: {}", ready.error()));
  return NodeDatabase(std::move(impl));
}

NodeDatabase::NodeDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NodeDatabase::NodeDatabase(NodeDatabase&&) noexcept = default;
NodeDatabase& NodeDatabase::operator=(NodeDatabase&&) noexcept = default;
NodeDatabase::~NodeDatabase() = default;

std::string NodeDatabase::Impl::last_error() const { return sqlite3_errmsg(db.get()); }

// Prepares on first use with SQLITE_PREPARE_PERSISTENT, since each statement lives as long as the
// connection. A failed prepare leaves the slot empty, so the next call tries again.
std::expected<sqlite3_stmt*, std::string> NodeDatabase::Impl::statement(StatementHandle& slot, std::string_view sql) {
  if (!slot) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(last_error());
    }
    slot.reset(raw);
  }
  return slot.get();
}

std::expected<void, std::string> NodeDatabase::upsert_node(const NodeRow& row,
                                                           const std::optional<crypto::Sha256Digest>& bind_secret) {
  // Without a secret, the single upsert needs no explicit transaction.
  if (!bind_secret) return impl_->write_row(row);
  // The first registration with a secret binds it; the row and its secret
  // are written together or not at all.
  if (auto begun = exec(impl_->db.get(), "BEGIN IMMEDIATE"); !begun) return begun;
  auto written = impl_->write_row(row);
  if (written) written = impl_->bind_secret(row.remote_id, *bind_secret);
  if (written) written = exec(impl_->db.get(), "COMMIT");
  // ROLLBACK's own result is dropped: the caller gets the first error.
  if (!written) (void)exec(impl_->db.get(), "ROLLBACK");
  return written;
}

std::expected<void, WriteError> NodeDatabase::insert_node(const NodeRow& row,
                                                           const std::optional<crypto::Sha256Digest>& bind_secret,
                                                           const std::optional<std::string>& customer) {
  // Every failure below is a plain database error except the two refusals, which carry
  // registry_full or customer_wait_ms.
  const auto failed = [](std::string message) { return std::unexpected(WriteError{false, std::move(message)}); };
  // Making room, the new row and its secret are written together or not at
  // all, so a registration that fails deletes nothing.
  if (auto begun = exec(impl_->db.get(), "BEGIN IMMEDIATE"); !begun) return failed(std::move(begun.error()));
  // make_room and the drop of the ID's retired binding change `retired` as they go; on rollback
  // the count is restored from here.
  const std::uint64_t retired_before = impl_->retired;
  std::expected<void, WriteError> written;
  bool made_room = false;
  // The allowance is checked before room, so a refused customer gets customer_wait_ms even when
  // the registry is also full.
  if (customer) {
    // The row's last_seen_unix_ms serves as the current time for both this check and the room
    // check.
    auto wait = impl_->customer_wait(*customer, row.last_seen_unix_ms);
    if (!wait) {
      written = failed(std::move(wait.error()));
    } else if (*wait) {
      written = std::unexpected(WriteError{false, "too many new remote ids", **wait});
    }
  }
  // Room is sought inside the open write transaction, so the row count and the chosen one-shot row
  // hold until the insert.
  if (written) {
    auto room = impl_->room_for_new_row(row.last_seen_unix_ms);
    if (!room) {
      written = failed(std::move(room.error()));
    } else if (room->make_room_from) {
      auto removed = impl_->make_room(*room->make_room_from);
      if (removed) {
        made_room = true;
      } else {
        written = failed(std::move(removed.error()));
      }
    } else if (!room->fits) {
      written = std::unexpected(WriteError{true, "node registry full"});
    }
  }
  // Reached only when room was found or made.
  if (written) {
    auto prepared = impl_->statement(impl_->insert, kInsertNode);
    if (!prepared) {
      written = failed(std::move(prepared.error()));
    } else {
      sqlite3_stmt* s = *prepared;
      StatementUse use(s);
      int rc = bind_row(s, row);
      if (rc == SQLITE_OK) {
        // ?6 is the customer key, or NULL so that the row counts for nobody.
        rc = customer ? sqlite3_bind_text(s, 6, customer->data(), static_cast<int>(customer->size()), SQLITE_STATIC)
                      : sqlite3_bind_null(s, 6);
      }
      if (rc == SQLITE_OK) rc = sqlite3_step(s);
      // A row already holding this remote ID fails the step on the primary key and is reported as
      // a database error.
      if (rc != SQLITE_DONE) written = failed(impl_->last_error());
    }
  }
  if (written) {
    // The ID's row holds its binding again.
    if (auto dropped = impl_->run(impl_->drop_retired, kDropRetired, row.remote_id); !dropped) {
      written = failed(std::move(dropped.error()));
    } else {
      // sqlite3_changes is 1 when the ID had a retired binding and 0 otherwise; the min keeps the
      // count from wrapping below zero.
      impl_->retired -= std::min<std::uint64_t>(impl_->retired, sqlite3_changes(impl_->db.get()));
    }
  }
  // The secret is bound after the insert, since kBindSecret only updates an existing row.
  if (written && bind_secret) {
    if (auto bound = impl_->bind_secret(row.remote_id, *bind_secret); !bound) written = failed(std::move(bound.error()));
  }
  if (written) {
    if (auto committed = exec(impl_->db.get(), "COMMIT"); !committed) written = failed(std::move(committed.error()));
  }
  // Any failure, the refusals included, rolls back everything, restoring a deleted one-shot row
  // and removing its retired copy.
  if (!written) {
    (void)exec(impl_->db.get(), "ROLLBACK");
    impl_->retired = retired_before;
    return written;
  }
  // A row that made room replaced a deleted one, so the count grows only when nothing was deleted.
  if (!made_room) ++impl_->rows;
  return {};
}

bool NodeDatabase::has_room_for_new_row(std::uint64_t now_ms) {
  const auto room = impl_->room_for_new_row(now_ms);
  // Only reads: a row that could go counts as room but is not deleted here.
  return !room || room->fits || room->make_room_from;
}

std::optional<std::uint64_t> NodeDatabase::customer_wait_ms(const std::string& customer, std::uint64_t now_ms) {
  auto wait = impl_->customer_wait(customer, now_ms);
  return wait ? *wait : std::nullopt;
}

std::expected<std::optional<std::uint64_t>, std::string> NodeDatabase::Impl::customer_wait(
    const std::string& customer, std::uint64_t now_ms) {
  // An allowance of 0 makes every customer wait a whole window.
  if (limits.new_ids_per_customer == 0) return std::optional<std::uint64_t>(limits.customer_window_ms);
  auto prepared = statement(customer_rows, kCustomerOldestOfAllowance);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
  // Clamped at 0, so a now_ms smaller than the window cannot wrap the window start.
  const std::uint64_t window_start = now_ms > limits.customer_window_ms ? now_ms - limits.customer_window_ms : 0;
  int rc = sqlite3_bind_text(s, 1, customer.data(), static_cast<int>(customer.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 2, to_column(window_start));
  // OFFSET allowance-1 picks the allowance-th newest row inside the window. Example: allowance 3,
  // window 100, rows at 10, 20 and 30, now 50. The third newest is 10, it leaves at 110, and the
  // customer waits 60. With only two rows nothing is found, and the customer may add now.
  if (rc == SQLITE_OK) rc = sqlite3_bind_int64(s, 3, to_column(limits.new_ids_per_customer - 1));
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(last_error());
  const std::uint64_t leaves = from_column(sqlite3_column_int64(s, 0)) + limits.customer_window_ms;
  return std::optional<std::uint64_t>(leaves > now_ms ? leaves - now_ms : 1);
}

std::expected<void, std::string> NodeDatabase::Impl::make_room(std::uint64_t remote_id) {
  // The binding is copied while the row still exists, before the delete below.
  auto kept = run(retire, kRetireBinding, remote_id);
  if (!kept) return kept;
  // sqlite3_changes is 0 for a row without a secret, which leaves nothing retired.
  retired += static_cast<std::uint64_t>(sqlite3_changes(db.get()));
  return run(remove, kDeleteNode, remote_id);
}

std::expected<std::optional<crypto::Sha256Digest>, std::string> NodeDatabase::read_retired_binding(
    std::uint64_t remote_id) {
  auto row = impl_->first_row(impl_->retired_lookup, kRetiredLookup, remote_id);
  if (!row) {
    if (row.error().not_found) return std::nullopt;
    return std::unexpected(std::move(row.error().message));
  }
  // Takes over the reset that first_row handed on with release.
  StatementUse use(*row);
  // retired_bindings holds digests NOT NULL, so any wrong type or size here is an error.
  auto digest = digest_column(*row, 0);
  if (!digest) return std::unexpected(std::move(digest.error()));
  return *digest;
}

std::expected<void, std::string> NodeDatabase::Impl::write_row(const NodeRow& row) {
  auto prepared = statement(upsert, kUpsertNode);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
  int rc = bind_row(s, row);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  // Only SQLITE_DONE counts as success; SQLITE_ROW or any error is a failure.
  if (rc != SQLITE_DONE) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::string> NodeDatabase::Impl::bind_secret(std::uint64_t remote_id,
                                                                 const crypto::Sha256Digest& digest) {
  auto prepared = statement(bind, kBindSecret);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
  int rc = sqlite3_bind_int64(s, 1, to_column(remote_id));
  // The digest is bound SQLITE_STATIC; it stays alive until the step, which runs within this call.
  if (rc == SQLITE_OK) rc = sqlite3_bind_blob(s, 2, digest.data(), static_cast<int>(digest.size()), SQLITE_STATIC);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::string> NodeDatabase::Impl::run(StatementHandle& slot, std::string_view sql,
                                                          std::uint64_t value) {
  auto prepared = statement(slot, sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
  int rc = sqlite3_bind_int64(s, 1, to_column(value));
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(last_error());
  return {};
}

std::expected<std::uint64_t, std::string> NodeDatabase::Impl::count_rows() {
  auto prepared = statement(count, kCountNodes);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
  if (sqlite3_step(s) != SQLITE_ROW) return std::unexpected(last_error());
  return static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
}

std::expected<NodeDatabase::Impl::Room, std::string> NodeDatabase::Impl::room_for_new_row(std::uint64_t now_ms) {
  // Recounts only at the cap: once kRecountIntervalMs has passed, or when the clock has moved
  // back. Example: at a cap of 1,000,000 and a count of 1,000,000 taken at 0, the remembered count
  // is used at 30,000 ms, and the table is counted again at 60,000.
  if (rows >= limits.max_rows && (now_ms < counted_at_ms || now_ms - counted_at_ms >= kRecountIntervalMs)) {
    auto counted = count_rows();
    if (!counted) return std::unexpected(std::move(counted.error()));
    rows = *counted;
    counted_at_ms = now_ms;
  }
  if (rows < limits.max_rows) return Room{true, std::nullopt};
  // Every row that makes room may leave a binding behind, so none does once
  // those are at their bound.
  if (now_ms < limits.one_shot_age_ms || retired >= limits.max_retired_bindings) return Room{};
  // The age test above keeps this subtraction from wrapping. Example: with a one-hour age at now
  // 10,000,000 ms, the oldest one-shot row first registered at or before 6,400,000 is chosen.
  auto found = first_row(one_shot, kFindOneShot, now_ms - limits.one_shot_age_ms);
  if (!found) {
    if (found.error().not_found) return Room{};
    return std::unexpected(std::move(found.error().message));
  }
  StatementUse use(*found);
  // fits stays false: room comes only by deleting this row.
  return Room{false, from_column(sqlite3_column_int64(*found, 0))};
}

// Binds its value as ?1 whatever it means: a remote ID, or a time limit for kFindOneShot.
std::expected<sqlite3_stmt*, LookupError> NodeDatabase::Impl::first_row(StatementHandle& slot, std::string_view sql,
                                                                  std::uint64_t remote_id) {
  auto prepared = statement(slot, sql);
  if (!prepared) return std::unexpected(LookupError{false, std::move(prepared.error())});
  sqlite3_stmt* s = *prepared;
  // `use` resets the statement on every early return; release on success leaves the row readable,
  // and the caller resets it.
  StatementUse use(s);
  if (sqlite3_bind_int64(s, 1, to_column(remote_id)) != SQLITE_OK) {
    return std::unexpected(LookupError{false, last_error()});
  }
  const int rc = sqlite3_step(s);
  // not_found tells an absent row from a failure; callers turn it into nullopt, an empty room or a
  // LookupError.
  if (rc == SQLITE_DONE) return std::unexpected(LookupError{true, "no rows returned"});
  if (rc != SQLITE_ROW) return std::unexpected(LookupError{false, last_error()});
  use.release();
  return s;
}

std::expected<NodeConnectRow, LookupError> NodeDatabase::read_connect_row(std::uint64_t remote_id) {
  auto row = impl_->first_row(impl_->connect, kConnectLookup, remote_id);
  if (!row) return std::unexpected(std::move(row.error()));
  sqlite3_stmt* s = *row;
  StatementUse use(s);

  auto require_password = integer_column(s, 0);
  if (!require_password) return std::unexpected(LookupError{false, std::move(require_password.error())});
  auto password_hash = optional_text_column(s, 1);
  if (!password_hash) return std::unexpected(LookupError{false, std::move(password_hash.error())});
  auto last_seen = integer_column(s, 2);
  if (!last_seen) return std::unexpected(LookupError{false, std::move(last_seen.error())});
  return NodeConnectRow{*require_password != 0, std::move(*password_hash), from_column(*last_seen)};
}

std::expected<std::optional<crypto::Sha256Digest>, LookupError> NodeDatabase::read_node_secret_hash(
    std::uint64_t remote_id) {
  auto row = impl_->first_row(impl_->secret, kSecretLookup, remote_id);
  if (!row) return std::unexpected(std::move(row.error()));
  sqlite3_stmt* s = *row;
  StatementUse use(s);
  // NULL is a row not yet bound and gives nullopt; any other non-digest value is an error.
  if (sqlite3_column_type(s, 0) == SQLITE_NULL) return std::nullopt;
  auto digest = digest_column(s, 0);
  if (!digest) return std::unexpected(LookupError{false, std::move(digest.error())});
  return *digest;
}

std::expected<NodeStatusRow, LookupError> NodeDatabase::read_status_row(std::uint64_t remote_id) {
  auto row = impl_->first_row(impl_->status, kStatusLookup, remote_id);
  if (!row) return std::unexpected(std::move(row.error()));
  sqlite3_stmt* s = *row;
  StatementUse use(s);

  auto last_seen = integer_column(s, 2);
  if (!last_seen) return std::unexpected(LookupError{false, std::move(last_seen.error())});
  auto display_name = text_column(s, 0);
  if (!display_name) return std::unexpected(LookupError{false, std::move(display_name.error())});
  auto require_password = integer_column(s, 1);
  if (!require_password) return std::unexpected(LookupError{false, std::move(require_password.error())});
  // Any nonzero stored require_password reads as true.
  return NodeStatusRow{std::move(*display_name), *require_password != 0, from_column(*last_seen)};
}

}  // namespace harborvale::nodes
