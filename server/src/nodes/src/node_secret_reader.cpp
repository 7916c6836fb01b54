/*
 * Opens a read-only SQLite connection to the node registry and answers, for one remote ID at a
 * time, which node-secret digest is bound to it. open makes the connection with a short busy wait
 * and leaves the lookup statement unprepared. bound_secret prepares that statement under mutex_ on
 * its first call, binds the ID, steps once and then resets the statement before returning. A
 * missing row and a NULL secret column both give an empty optional. Failures from SQLite or from
 * decoding the digest come back as error text. open hands the reader out in a shared_ptr.
 */
#include "harborvale/nodes/node_secret_reader.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "columns.hpp"
#include "sqlite_handles.hpp"

namespace harborvale::nodes {
namespace {

// A reader that finds the WAL index busy (only while another connection
// recovers it) waits this long before the lookup fails.
constexpr int kBusyWaitMs = 250;

}  // namespace

// Holds the read-only connection and the lookup statement; lookup stays null until the first
// bound_secret call prepares it.
struct NodeSecretReader::Impl {
  // The statement is finalised before the connection closes.
  detail::SqliteHandle db;
  detail::StatementHandle lookup;
};

NodeSecretReader::NodeSecretReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NodeSecretReader::~NodeSecretReader() = default;

std::expected<std::shared_ptr<NodeSecretReader>, std::string> NodeSecretReader::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves the connection without SQLite's own serialisation, so each use of it goes
  // through mutex_ in bound_secret. URI lets the path also be given as a file: URI.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  // Wrapped before rc is checked, because sqlite3_open_v2 can return a handle together with an
  // error code, and that handle still has to be closed.
  detail::SqliteHandle db(raw);
  if (rc != SQLITE_OK) {
    // With a handle, the connection's own message is the more specific one; without a handle, only
    // the generic text for the code is left.
    const char* message = db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc);
    return std::unexpected(fmt::format("failed to open sqlite db at {}: {}", path, message));
  }
  sqlite3_busy_timeout(db.get(), kBusyWaitMs);
  // The lookup starts null and is prepared lazily, so open touches only the connection and never
  // the schema.
  return std::make_shared<NodeSecretReader>(std::make_unique<Impl>(Impl{std::move(db), nullptr}));
}

std::expected<std::optional<crypto::Sha256Digest>, std::string> NodeSecretReader::bound_secret(
    std::uint64_t remote_id) {
  std::lock_guard lock(mutex_);
  if (!impl_->lookup) {
    sqlite3_stmt* raw = nullptr;
    const auto sql = detail::kSecretLookup;
    // PERSISTENT marks the statement as one that is kept and reused for every lookup. A failed
    // prepare leaves lookup null, so the next call tries again.
    if (sqlite3_prepare_v3(impl_->db.get(), sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &raw,
                           nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw);
      return std::unexpected(std::string(sqlite3_errmsg(impl_->db.get())));
    }
    impl_->lookup.reset(raw);
  }
  sqlite3_stmt* s = impl_->lookup.get();
  // Starts as an empty optional, which is the answer both when no row comes back (SQLITE_DONE) and
  // when the row's secret column is NULL.
  std::expected<std::optional<crypto::Sha256Digest>, std::string> result = std::nullopt;
  int rc = sqlite3_bind_int64(s, 1, detail::to_column(remote_id));
  // A failed bind skips the step. rc then matches neither ROW nor DONE, so it falls into the error
  // branch below.
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) {
    // A row whose column is NULL belongs to an ID that is registered but not bound to any secret,
    // so it also yields an empty optional.
    if (sqlite3_column_type(s, 0) != SQLITE_NULL) {
      auto digest = detail::digest_column(s, 0);
      if (digest) {
        result = *digest;
      } else {
        // A column that is not NULL but cannot be read as a digest is reported as an error rather
        // than treated as unbound.
        result = std::unexpected(std::move(digest.error()));
      }
    }
  } else if (rc != SQLITE_DONE) {
    // Any other step result, such as busy after the wait runs out, is turned into the connection's
    // error message.
    result = std::unexpected(std::string(sqlite3_errmsg(impl_->db.get())));
  }
  // Reset at once: an unfinished statement would hold its read snapshot.
  sqlite3_reset(s);
  // Clearing the bindings means no ID carries over into the next call's statement if that call's
  // bind fails.
  sqlite3_clear_bindings(s);
  return result;
}

}  // namespace harborvale::nodes
