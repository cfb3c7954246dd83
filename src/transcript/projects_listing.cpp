#include "transcript/projects_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "sys/dir_watch.h"
#include "sys/fs.h"

namespace vorby::transcript {
namespace {

struct Names {
  std::vector<std::string> names;
  bool sawLink = false;  // a symbolic link among the entries kept
};

// Directory entries in name order; `dirsOnly` keeps directories (not links to
// them), otherwise only non-directories. An unreadable directory is an error.
// On success *fdOut is an open descriptor of the directory.
Result<Names> listNames(int dirfd, const std::string& path, bool dirsOnly, int* fdOut) {
  int fd = dirfd >= 0 ? ::openat(dirfd, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                      : ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
  DIR* d = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!d) {
    ::close(fd);
    return fail("open {}: {}", path, std::strerror(errno));
  }
  Names out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
    }
    if ((type == DT_DIR) != dirsOnly) continue;
    out.names.emplace_back(name);
    out.sawLink = out.sawLink || type == DT_LNK;
  }
  ::closedir(d);
  std::sort(out.names.begin(), out.names.end());
  *fdOut = fd;
  return out;
}

// One folder's transcripts.
struct Folder {
  std::vector<FileInfo> files;
  bool hasLinks = false;  // links' targets are written without an event here
};

Folder listFolder(int rootFd, const std::string& root, const std::string& dir) {
  Folder f;
  int dirFd = -1;
  auto names = listNames(rootFd, dir, false, &dirFd);
  if (!names) return f;  // an unreadable folder counts as empty
  f.hasLinks = names->sawLink;
  std::string prefix = sys::joinPath(root, dir) + "/";
  for (const auto& name : names->names) {
    if (!name.ends_with(".jsonl")) continue;
    // A transcript is named by its session id: "...jsonl" would be session
    // "..", which no route accepts (it would name the folder above).
    if (!sys::checkUntrustedName(std::string_view(name).substr(0, name.size() - 6))) continue;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, 0) != 0) continue;
    // A FIFO or a device (a link to /dev/zero) is no transcript: reading it
    // would wait or never end.
    if (!S_ISREG(st.st_mode)) continue;
    f.files.push_back({prefix + name,
                       int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                       int64_t(st.st_size)});
  }
  ::close(dirFd);
  return f;
}

// What the projects directory and each of its folders are watched for.
constexpr unsigned kRootReports = sys::DirWatch::kCreated | sys::DirWatch::kRemoved |
                                  sys::DirWatch::kAttributes | sys::DirWatch::kSelf;
constexpr unsigned kFolderReports =
    kRootReports | sys::DirWatch::kWritten | sys::DirWatch::kNoFollow;

// The watcher of the projects directory and its folders, telling which
// folders changed since it was last asked.
class FolderWatch {
 public:
  struct Changes {
    bool all = false;                 // events were lost, or the root itself went: walk everything
    bool root = false;                // folders came or went
    std::set<std::string> folders;    // folders with changes, or that cannot be watched
    std::set<std::string> unwatched;  // folders whose watch ended (gone, or replaced)
  };

  // False when the root cannot be watched.
  bool open(const std::string& root) {
    root_ = root;
    return watch_.watch(root, kRootReports).has_value();
  }

  // Watches one folder of the root; one that cannot be watched is reported
  // as changed at every drain.
  void add(const std::string& name) {
    (void)watch_.watch(sys::joinPath(root_, name), kFolderReports);
  }

  Changes drain() {
    Changes c;
    auto drained = watch_.drain();
    if (!drained || drained->overflow) {
      c.all = true;
      return c;
    }
    for (const auto& dir : drained->polled) c.folders.insert(folderOf(dir));
    for (const auto& e : drained->events) {
      if (e.dir == root_) {
        if (e.self || e.ended)
          c.all = true;
        else
          c.root = true;
        continue;
      }
      // A folder renamed inside the root keeps its watch under the newest name.
      std::string name = folderOf(e.dir);
      c.folders.insert(name);
      if (e.self || e.ended) c.root = true;
      if (e.ended) c.unwatched.insert(name);
    }
    return c;
  }

 private:
  static std::string folderOf(const std::string& dir) { return dir.substr(dir.rfind('/') + 1); }

  std::string root_;
  sys::DirWatch watch_;
};

using FolderMap = std::map<std::string, Folder>;

// Lists every folder of `root`, watching each with `watch` (if any) first, so
// that nothing written after its listing goes unreported.
Result<FolderMap> walkAll(const std::string& root, const ProjectsListing::ParallelRun& run,
                          FolderWatch* watch) {
  int rootFd = -1;
  auto dirs = listNames(-1, root, true, &rootFd);
  if (!dirs) {
    // No projects directory yet: Claude Code has not run here, which is no
    // sessions rather than a failure. Any other reason stays an error.
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 && errno == ENOENT) return FolderMap{};
    return std::unexpected(dirs.error());
  }
  if (watch)
    for (const auto& name : dirs->names) watch->add(name);
  std::vector<Folder> listed(dirs->names.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t d; (d = next.fetch_add(1)) < listed.size();) {
      listed[d] = listFolder(rootFd, root, dirs->names[d]);
    }
  };
  constexpr size_t kParallelDirs = 8;  // fewer folders are listed faster by one thread
  if (listed.size() >= kParallelDirs && run) {
    run(work);
  } else {
    work();
  }
  ::close(rootFd);
  FolderMap out;
  for (size_t d = 0; d < listed.size(); ++d)
    out.emplace(std::move(dirs->names[d]), std::move(listed[d]));
  return out;
}

std::vector<FileInfo> assemble(const FolderMap& folders) {
  size_t n = 0;
  for (const auto& [name, f] : folders) n += f.files.size();
  std::vector<FileInfo> files;
  files.reserve(n);
  for (const auto& [name, f] : folders) files.insert(files.end(), f.files.begin(), f.files.end());
  return files;
}

}  // namespace

struct ProjectsListing::Impl {
  Options opts;
  mutable std::mutex mu;  // held by the walk that uses the state below
  std::string root;
  FolderMap folders;  // the last listing, by folder name
  std::unique_ptr<FolderWatch> watch;
  int64_t lastFullNs = 0;
  int fullWalks = 0;

  Result<std::vector<FileInfo>> fullWalk(const std::string& dir, const ParallelRun& run,
                                         int64_t nowNs) {
    // A fresh inotify instance per full walk drops every older watch at once.
    // The first walk has none: a command that walks once would only pay for it.
    watch.reset();
    folders.clear();
    root = dir;
    lastFullNs = nowNs;
    if (opts.watch && fullWalks > 0) {
      auto w = std::make_unique<FolderWatch>();
      if (w->open(dir)) watch = std::move(w);
    }
    ++fullWalks;
    auto all = walkAll(dir, run, watch.get());
    if (!all) {
      watch.reset();
      return std::unexpected(all.error());
    }
    folders = std::move(*all);
    return assemble(folders);
  }

  // A walk from the last listing and the changes inotify reported since.
  Result<std::vector<FileInfo>> update(const FolderWatch::Changes& changes) {
    int rootFd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootFd < 0) {
      const int err = errno;
      watch.reset();  // the next walk is a full one
      if (err == ENOENT) {  // removed since: no sessions
        folders.clear();
        return std::vector<FileInfo>{};
      }
      return fail("open {}: {}", root, std::strerror(err));
    }
    std::set<std::string> again = changes.folders;  // folders to list again
    std::set<std::string> added;                    // folders watched by this walk
    if (changes.root) {
      int fd = -1;
      auto dirs = listNames(rootFd, ".", true, &fd);
      if (!dirs) {
        ::close(rootFd);
        watch.reset();
        return std::unexpected(dirs.error());
      }
      ::close(fd);
      std::set<std::string> now(dirs->names.begin(), dirs->names.end());
      std::erase_if(folders, [&](const auto& kv) { return !now.contains(kv.first); });
      for (const auto& name : now) {
        if (folders.contains(name)) continue;
        folders[name];
        watch->add(name);
        again.insert(name);
        added.insert(name);
      }
    }
    // A folder deleted and made again under the same name needs a new watch.
    for (const auto& name : changes.unwatched) {
      auto it = folders.find(name);
      if (it == folders.end() || added.contains(name)) continue;
      watch->add(name);
      again.insert(name);
    }
    for (auto& [name, folder] : folders) {
      if (!folder.hasLinks && !again.contains(name)) continue;
      folder = listFolder(rootFd, root, name);
    }
    ::close(rootFd);
    return assemble(folders);
  }
};

ProjectsListing::ProjectsListing() : ProjectsListing(Options{}) {}

ProjectsListing::ProjectsListing(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = opts;
  if (!impl_->opts.clock) impl_->opts.clock = &sys::systemClock();
}

ProjectsListing::~ProjectsListing() = default;

Result<std::vector<FileInfo>> ProjectsListing::list(const std::string& root,
                                                    const ParallelRun& run) {
  // A walk never waits for another: while one uses the listing, others list
  // every folder themselves, as if nothing were known.
  std::unique_lock lock(impl_->mu, std::try_to_lock);
  if (!lock) {
    auto all = walkAll(root, run, nullptr);
    if (!all) return std::unexpected(all.error());
    return assemble(*all);
  }
  int64_t nowNs = impl_->opts.clock->nowUnixNanos();
  int64_t sinceFull = nowNs - impl_->lastFullNs;
  if (!impl_->watch || root != impl_->root || sinceFull < 0 ||
      sinceFull >= impl_->opts.fullWalkEvery.count())
    return impl_->fullWalk(root, run, nowNs);
  auto changes = impl_->watch->drain();
  if (changes.all) return impl_->fullWalk(root, run, nowNs);
  return impl_->update(changes);
}

void ProjectsListing::forget() {
  std::lock_guard lock(impl_->mu);
  impl_->watch.reset();
  impl_->folders.clear();
  impl_->root.clear();
  impl_->fullWalks = 0;
}

int ProjectsListing::fullWalks() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fullWalks;
}

Result<std::vector<FileInfo>> listTranscriptsFrom(const std::string& root, int64_t fromMs) {
  ProjectsListing listing(ProjectsListing::Options{.watch = false});
  auto listed = listing.list(root, [](const std::function<void()>& work) { work(); });
  std::error_code ec;
  if (!listed && !std::filesystem::exists(root, ec)) listed.emplace();
  if (!listed) return std::unexpected(listed.error());
  if (fromMs > 0)
    std::erase_if(*listed, [&](const FileInfo& fi) { return fi.mtimeNs / 1000000 < fromMs; });
  return listed;
}

}  // namespace vorby::transcript
