#include "api/upload_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorby::control {
namespace {

TEST(UploadSettings, OnlyPositiveIntegersCount) {
  const char* vars[] = {"VORBY_MAX_UPLOAD_BYTES", "VORBY_UPLOAD_MEM_BYTES",
                        "VORBY_UPLOAD_TIMEOUT_SEC"};
  for (const char* bad : {"0", "-5", "word", "", "12abc", "1.5"}) {
    for (const char* v : vars) ::setenv(v, bad, 1);
    EXPECT_EQ(maxUploadBytes(), 33554432) << bad;
    EXPECT_EQ(uploadMemBytes(), 8388608) << bad;
    EXPECT_EQ(uploadTimeout(), std::chrono::seconds(120)) << bad;
  }
  for (const char* v : vars) ::setenv(v, "100", 1);
  EXPECT_EQ(maxUploadBytes(), 100);
  EXPECT_EQ(uploadMemBytes(), 100);
  EXPECT_EQ(uploadTimeout(), std::chrono::seconds(100));
  ::setenv("VORBY_UPLOAD_TIMEOUT_SEC", "9223372036854775807", 1);
  EXPECT_LE(uploadTimeout(), std::chrono::hours(24 * 366 * 100));
  for (const char* v : vars) ::unsetenv(v);
  EXPECT_EQ(maxUploadBytes(), 33554432);
}

}  // namespace
}  // namespace vorby::control
