// A thin owner of one SQLite connection and its prepared statements, so that
// the hub's storage reads as queries with bound values and never as SQL text
// built from input. Every value reaches SQLite through a bind; errors come
// back as values that name the statement's purpose and SQLite's own text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::hub {

// One prepared statement. Binds are 1-based, columns 0-based, as in SQLite.
// Not thread-safe: it belongs to the connection's user (SqliteDb's mutex).
class Statement {
 public:
  explicit Statement(sqlite3_stmt* s) : stmt_(s) {}
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;

  Statement& bind(int i, int64_t v);
  Statement& bind(int i, std::string_view text);
  Statement& bindBlob(int i, std::string_view bytes);
  Statement& bindNull(int i);
  Statement& bind(int i, const std::optional<int64_t>& v);

  // Runs to the next row: true with a row to read, false when done. A failed
  // bind before is reported here, so a chain of binds needs no checks.
  Result<bool> step();
  // Runs a statement that yields no rows (or whose rows do not matter).
  Result<void> run();
  // Makes the statement ready to run again with new binds.
  void reset();

  int64_t integer(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;
  bool isNull(int col) const;

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  int bindError_ = SQLITE_OK;
};

// The kind an SQLite result code maps to: a constraint is a conflict (a name
// or key already taken), a busy or locked database is unavailable (another
// process holds it past the wait), the rest internal.
ErrorKind sqliteErrorKind(int code);

class SqliteDb {
 public:
  // Opens (creating when `create`) the database file at path, with a busy
  // wait of busyMillis for other processes that hold it, foreign keys on.
  static Result<SqliteDb> open(const std::string& path, bool create, int busyMillis);

  SqliteDb(SqliteDb&&) noexcept = default;
  SqliteDb& operator=(SqliteDb&&) noexcept = default;

  // Runs SQL text that is part of this program (schema, pragmas), never input.
  Result<void> exec(const char* sql);
  Result<Statement> prepare(std::string_view sql);
  // The rows changed by the last statement.
  int64_t changes() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* d) const { sqlite3_close_v2(d); }
  };
  explicit SqliteDb(sqlite3* d) : db_(d) {}
  std::unique_ptr<sqlite3, Close> db_;
};

}  // namespace vorby::hub
