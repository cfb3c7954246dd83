// The upload limits, read from the environment on every request so a changed
// setting applies without a restart. A value counts only when it is a decimal
// integer greater than 0; anything else leaves the default.
#pragma once

#include <chrono>
#include <cstdint>

namespace vorby::control {

// Largest accepted request body: VORBY_MAX_UPLOAD_BYTES, default 32 MiB.
int64_t maxUploadBytes();
// File content kept in memory while a form is parsed: VORBY_UPLOAD_MEM_BYTES,
// default 8 MiB.
int64_t uploadMemBytes();
// Deadline of one upload request: VORBY_UPLOAD_TIMEOUT_SEC, default 120 s.
std::chrono::seconds uploadTimeout();

}  // namespace vorby::control
