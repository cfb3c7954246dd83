#include "base/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace vorby {
namespace {

std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

}  // namespace

std::string logTimePrefix(long long unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void logLine(std::string_view origin, std::string_view text) {
  std::string line = logTimePrefix(static_cast<long long>(::time(nullptr)));
  line.append(origin);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

LogCapture::LogCapture(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

LogCapture::~LogCapture() {
  std::lock_guard lock(sinkMutex());
  sink() = nullptr;
}

}  // namespace vorby
