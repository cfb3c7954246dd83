// The hub's records in one SQLite database file (see store.h for what they
// are). WAL mode, so the running hub and the administration commands of other
// processes read and write the same file at once; a busy wait covers their
// short overlaps. The schema is versioned (PRAGMA user_version) and migrated
// forward in one transaction per step at open; a database of a newer version
// than this program knows is refused rather than read half right.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "hub/store.h"

namespace vorby::hub {

// The schema version this program writes.
inline constexpr int kSchemaVersion = 1;

// Opens (creating it 0600 when missing) the database at path and migrates it.
Result<std::unique_ptr<Store>> openSqliteStore(const std::string& path);

}  // namespace vorby::hub
