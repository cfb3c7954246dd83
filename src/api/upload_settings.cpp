#include "api/upload_settings.h"

#include <algorithm>

#include "sys/env.h"

namespace vorby::control {

namespace {

int64_t positiveEnv(const char* name, int64_t def) {
  int64_t v = sys::envInt(name, def);
  return v > 0 ? v : def;
}

}  // namespace

int64_t maxUploadBytes() { return positiveEnv("VORBY_MAX_UPLOAD_BYTES", 32 << 20); }

int64_t uploadMemBytes() { return positiveEnv("VORBY_UPLOAD_MEM_BYTES", 8 << 20); }

std::chrono::seconds uploadTimeout() {
  // Capped at a century so that now + timeout cannot overflow the clock.
  constexpr int64_t kCentury = 100LL * 365 * 24 * 3600;
  return std::chrono::seconds(std::min(positiveEnv("VORBY_UPLOAD_TIMEOUT_SEC", 120), kCentury));
}

}  // namespace vorby::control
