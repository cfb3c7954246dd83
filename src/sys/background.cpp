#include "sys/background.h"

#include <fcntl.h>
#include <unistd.h>

namespace vorby::sys {

void continueInBackground() {
  pid_t pid = ::fork();
  if (pid < 0) return;
  // _exit, not exit: the copy shares every page, and each page the parent wrote
  // on its way out would be copied first (and it must not flush stdio twice).
  if (pid > 0) ::_exit(0);
  ::setsid();
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
  }
}

}  // namespace vorby::sys
