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

// Added after the table above was fixed; older databases get it at start-up.
constexpr std::string_view kAddSecretColumn = "ALTER TABLE nodes ADD COLUMN node_secret_hash BLOB";
constexpr std::string_view kBindSecret = "UPDATE nodes SET node_secret_hash = ?2 WHERE remote_id = ?1";

static_assert(kSchema.size() == 278);
static_assert(kUpsertNode.size() == 445);
static_assert(kStatusLookup.size() == 88);
static_assert(kConnectLookup.size() == 89);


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
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index)));
}

std::expected<std::string, std::string> text_column(sqlite3_stmt* statement, int index) {
  auto text = optional_text_column(statement, index);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) {
    return std::unexpected(
        fmt::format("invalid column type Null at index {}, name {}", index, sqlite3_column_name(statement, index)));
  }
  return std::move(**text);
}

bool has_secret_column(sqlite3* db) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA table_info(nodes)", -1, &raw, nullptr) != SQLITE_OK) return false;
  StatementHandle info(raw);
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    if (name != nullptr && std::string_view(name) == "node_secret_hash") return true;
  }
  return false;
}

std::expected<void, std::string> exec(sqlite3* db, std::string_view sql) {
  if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errmsg(db)));
  }
  return {};
}

}  // namespace

bool is_node_online(std::uint64_t last_seen_ms, std::uint64_t now_ms) noexcept {
  const std::uint64_t age = now_ms > last_seen_ms ? now_ms - last_seen_ms : 0;
  return age <= ONLINE_WINDOW_MS;
}

struct NodeDatabase::Impl {
  std::string last_error() const;
  std::expected<sqlite3_stmt*, std::string> statement(StatementHandle& slot, std::string_view sql);
  // Runs a lookup by remote ID and leaves the statement on its first row;
  // the caller resets it once the row is read.
  std::expected<sqlite3_stmt*, LookupError> first_row(StatementHandle& slot, std::string_view sql,
                                                      std::uint64_t remote_id);
  std::expected<void, std::string> write_row(const NodeRow& row);

  // Statements are finalised before the connection closes.
  SqliteHandle db;
  StatementHandle upsert;
  StatementHandle status;
  StatementHandle connect;
  StatementHandle secret;
  StatementHandle bind;
};

std::expected<NodeDatabase, std::string> NodeDatabase::open(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, kOpenFlags, nullptr);
  SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    const char* message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return std::unexpected(fmt::format("failed to open sqlite db at {}: {}", path, message));
  }
  sqlite3_extended_result_codes(db.get(), 1);
  // WAL with synchronous=NORMAL: every node re-registers every 10 s, and this
  // keeps each upsert cheap without losing committed rows on a crash.
  const std::string batch = fmt::format("{}\nPRAGMA journal_mode=WAL;\nPRAGMA synchronous=NORMAL;", kSchema);
  auto ready = exec(db.get(), batch);
  if (ready && !has_secret_column(db.get())) ready = exec(db.get(), kAddSecretColumn);
  if (!ready) return std::unexpected(fmt::format("failed to initialize schema: {}", ready.error()));
  auto impl = std::make_unique<Impl>();
  impl->db = std::move(db);
  return NodeDatabase(std::move(impl));
}

NodeDatabase::NodeDatabase(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

NodeDatabase::NodeDatabase(NodeDatabase&&) noexcept = default;
NodeDatabase& NodeDatabase::operator=(NodeDatabase&&) noexcept = default;
NodeDatabase::~NodeDatabase() = default;

std::string NodeDatabase::Impl::last_error() const { return sqlite3_errmsg(db.get()); }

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
  if (!bind_secret) return impl_->write_row(row);
  // The first registration with a secret binds it; the row and its secret
  // are written together or not at all.
  if (auto begun = exec(impl_->db.get(), "BEGIN IMMEDIATE"); !begun) return begun;
  auto written = impl_->write_row(row);
  if (written) {
    auto prepared = impl_->statement(impl_->bind, kBindSecret);
    if (!prepared) {
      written = std::unexpected(std::move(prepared.error()));
    } else {
      sqlite3_stmt* s = *prepared;
      StatementUse use(s);
      int rc = sqlite3_bind_int64(s, 1, to_column(row.remote_id));
      if (rc == SQLITE_OK) {
        rc = sqlite3_bind_blob(s, 2, bind_secret->data(), static_cast<int>(bind_secret->size()), SQLITE_STATIC);
      }
      if (rc == SQLITE_OK) rc = sqlite3_step(s);
      if (rc != SQLITE_DONE) written = std::unexpected(impl_->last_error());
    }
  }
  if (written) written = exec(impl_->db.get(), "COMMIT");
  if (!written) (void)exec(impl_->db.get(), "ROLLBACK");
  return written;
}

std::expected<void, std::string> NodeDatabase::Impl::write_row(const NodeRow& row) {
  auto prepared = statement(upsert, kUpsertNode);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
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
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc != SQLITE_DONE) return std::unexpected(last_error());
  return {};
}

std::expected<sqlite3_stmt*, LookupError> NodeDatabase::Impl::first_row(StatementHandle& slot, std::string_view sql,
                                                                  std::uint64_t remote_id) {
  auto prepared = statement(slot, sql);
  if (!prepared) return std::unexpected(LookupError{false, std::move(prepared.error())});
  sqlite3_stmt* s = *prepared;
  StatementUse use(s);
  if (sqlite3_bind_int64(s, 1, to_column(remote_id)) != SQLITE_OK) {
    return std::unexpected(LookupError{false, last_error()});
  }
  const int rc = sqlite3_step(s);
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
  return NodeStatusRow{std::move(*display_name), *require_password != 0, from_column(*last_seen)};
}

}  // namespace harborvale::nodes
