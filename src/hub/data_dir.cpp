/*
 * Lays out the hub's data folder and checks it at start: prepareDataDir returns the paths only
 * once the folder is private and a file could be created in it.
 */
#include "hub/data_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include "sys/fs.h"

namespace vorby::hub {

DataPaths dataPaths(const std::string& dir) {
  return DataPaths{.dir = dir,
                   .database = sys::joinPath(dir, "hub.db"),
                   .transcripts = sys::joinPath(dir, "transcripts")};
}

Result<DataPaths> prepareDataDir(const std::string& dir) {
  if (dir.empty()) return failAs(ErrorKind::invalid, "no data folder given");
  if (auto r = sys::checkPathText(dir); !r) return std::unexpected(r.error());
  if (auto r = sys::makePrivateDir(dir); !r) {
    return std::unexpected(r.error().wrap("data folder " + dir));
  }
  std::string probe = sys::joinPath(dir, ".write-probe");
  // Without O_EXCL a probe left behind by a killed run is simply reused, while O_NOFOLLOW refuses
  // a link under that name.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return fail("data folder {} is not writable: {}", dir, sys::errnoText(errno));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return dataPaths(dir);
}

}  // namespace vorby::hub
