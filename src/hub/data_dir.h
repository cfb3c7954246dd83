// The hub's data folder: the database, its keys and the synced transcripts.
// Whoever can read it can act as any device and read every transcript, so
// it is the hub user's alone (0700) and every file in it 0600.
#pragma once

#include <string>

#include "base/error.h"

namespace vorby::hub {

// The files and folders the hub keeps inside its data folder.
struct DataPaths {
  std::string dir;
  std::string database;     // hub.db (with SQLite's -wal and -shm beside it)
  std::string transcripts;  // one folder per device
};

DataPaths dataPaths(const std::string& dir);

// Makes the folder ready before anything is written: created 0700 when
// missing (a link or another user's folder refused, see sys::makePrivateDir),
// and proven writable by creating and removing a probe file, so that a hub
// that cannot keep its records says so at start, with the folder's name,
// instead of failing half-way through its first enrolment.
Result<DataPaths> prepareDataDir(const std::string& dir);

}  // namespace vorby::hub
