#pragma once

// Owning handles on SQLite connections and statements, shared by the
// registry's two connections.

#include <sqlite3.h>

#include <memory>

namespace harborvale::nodes::detail {

struct SqliteCloser {
  void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct StatementFinalizer {
  void operator()(sqlite3_stmt* statement) const noexcept { sqlite3_finalize(statement); }
};
using SqliteHandle = std::unique_ptr<sqlite3, SqliteCloser>;
using StatementHandle = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

}  // namespace harborvale::nodes::detail
