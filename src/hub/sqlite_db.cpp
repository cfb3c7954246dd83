#include "hub/sqlite_db.h"

namespace vorby::hub {

namespace {

Error sqliteError(sqlite3* db, int code) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return Error{msg, sqliteErrorKind(code)};
}

}  // namespace

ErrorKind sqliteErrorKind(int code) {
  switch (code & 0xff) {
    case SQLITE_CONSTRAINT:
      return ErrorKind::conflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorKind::unavailable;
    case SQLITE_TOOBIG:
      return ErrorKind::tooLarge;
    default:
      return ErrorKind::internal;
  }
}

Statement& Statement::bind(int i, int64_t v) {
  int rc = sqlite3_bind_int64(stmt_.get(), i, v);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int i, std::string_view text) {
  int rc =
      sqlite3_bind_text64(stmt_.get(), i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bindBlob(int i, std::string_view bytes) {
  // A zero-length blob is still a blob, not NULL: sqlite3_bind_blob64 with a
  // null pointer would bind NULL.
  static const char empty = 0;
  const char* p = bytes.empty() ? &empty : bytes.data();
  int rc = sqlite3_bind_blob64(stmt_.get(), i, p, bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bindNull(int i) {
  int rc = sqlite3_bind_null(stmt_.get(), i);
  if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  return *this;
}

Statement& Statement::bind(int i, const std::optional<int64_t>& v) {
  return v ? bind(i, *v) : bindNull(i);
}

Result<bool> Statement::step() {
  sqlite3* db = sqlite3_db_handle(stmt_.get());
  if (bindError_ != SQLITE_OK) return std::unexpected(sqliteError(db, bindError_));
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqliteError(db, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bindError_ = SQLITE_OK;
}

int64_t Statement::integer(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

std::string Statement::text(int col) const {
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

std::string Statement::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  return p != nullptr ? std::string(static_cast<const char*>(p), n) : std::string();
}

bool Statement::isNull(int col) const {
  return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL;
}

Result<SqliteDb> SqliteDb::open(const std::string& path, bool create, int busyMillis) {
  sqlite3* raw = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  SqliteDb db(raw);
  if (rc != SQLITE_OK) {
    Error e = sqliteError(raw, rc);
    return std::unexpected(e.wrap("open " + path));
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busyMillis);
  if (auto r = db.exec("PRAGMA foreign_keys = ON"); !r) return std::unexpected(r.error());
  return db;
}

Result<void> SqliteDb::exec(const char* sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(db_.get(), sql, nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  Error e{msg != nullptr ? msg : sqlite3_errstr(rc), sqliteErrorKind(rc)};
  sqlite3_free(msg);
  return std::unexpected(e);
}

Result<Statement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqliteError(db_.get(), rc));
  return Statement(s);
}

int64_t SqliteDb::changes() const { return sqlite3_changes64(db_.get()); }

}  // namespace vorby::hub
