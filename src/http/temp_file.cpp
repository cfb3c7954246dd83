#include "http/temp_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "sys/fs.h"

namespace vorby::http {

TempFile::TempFile(const std::string& dir) : path_(sys::joinPath(dir, ".vorby-up-XXXXXX")) {
  fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
  if (fd_ < 0) err_ = errno;
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!kept_ && err_ == 0) ::unlink(path_.c_str());
}

int TempFile::close() {
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

}  // namespace vorby::http
