// A file written under a temporary name beside its final one and renamed into
// place, so nobody sees a partial file under the final name (uploads).
#pragma once

#include <string>

namespace vorby::http {

// A new file ".vorby-up-XXXXXX" in dir, open for writing and close-on-exec (a
// program that another thread starts meanwhile must not hold it open). It is
// unlinked when destroyed unless kept. Not thread-safe.
class TempFile {
 public:
  explicit TempFile(const std::string& dir);
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int fd() const { return fd_; }
  // The errno of a failed creation, else 0.
  int error() const { return err_; }
  const std::string& path() const { return path_; }
  // Closes the descriptor; the errno of a failed close, else 0.
  int close();
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool kept_ = false;
};

}  // namespace vorby::http
