// Transcript bytes that devices sync, one file per device and session under
// the hub's data folder: <root>/<device id>/<session id>.jsonl, mode 0600.
// Transcripts only grow, so a device sends the tail from the length the hub
// holds; the file's own size is that length, so nothing else needs to agree
// with it after a crash. Device and session ids come from the network: each
// is checked as a plain name before it is joined into a path.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::hub {

struct AppendResult {
  int64_t length = 0;     // the hub's length of the transcript after the call
  bool appended = false;  // false: `from` was not the length held (nothing written)
};

class BlobStore {
 public:
  // `maxBytes` bounds each transcript's file (tooLarge past it).
  BlobStore(std::string root, int64_t maxBytes) : root_(std::move(root)), maxBytes_(maxBytes) {}

  // The length held for a session: 0 when there is no file yet.
  Result<int64_t> length(std::string_view deviceId, std::string_view sessionId);

  // Appends `bytes` when `from` is the length held, else writes nothing and
  // answers the length held, as a conflict for the device to resume from.
  // Thread-safe; two appends to one transcript never interleave.
  Result<AppendResult> append(std::string_view deviceId, std::string_view sessionId, int64_t from,
                              std::string_view bytes);

  // Up to `max` bytes from `offset` (fewer at the end; none past it).
  Result<std::string> read(std::string_view deviceId, std::string_view sessionId, int64_t offset,
                           int64_t max);

  // Removes a device's transcripts (when the device is removed).
  Result<void> removeDevice(std::string_view deviceId);

 private:
  Result<std::string> pathOf(std::string_view deviceId, std::string_view sessionId, bool makeDir);

  std::string root_;
  int64_t maxBytes_;
  // Appends are rare and short next to the network time around them: one
  // lock keeps each append's check and write together.
  std::mutex mu_;
};

}  // namespace vorby::hub
