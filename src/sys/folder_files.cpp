/*
 * Walks a folder tree breadth first and ranks the entries whose path matches a typed query.
 * matchFiles has checkFileQuery refuse a query that points outside, resolves the root, then takes
 * folders from a queue; what passes the filters is sorted by name within its folder, ranked and
 * kept as a Candidate. The final stable sort looks at rank and depth alone, so the order of the
 * walk breaks ties.
 */
#include "sys/folder_files.h"

#include <algorithm>
#include <deque>
#include <filesystem>

#include "sys/fs.h"

namespace vorby::sys {
namespace {

namespace fs = std::filesystem;

// Matches kept before the best are chosen: enough to rank a large tree, bounded in memory.
constexpr size_t kMaxCandidates = 4000;

// Folds ASCII letters only; the bytes of multi-byte UTF-8 characters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// One greedy pass: "sma" matches "src/main.cpp" by its first s, then the m and a of "main".
bool subsequence(std::string_view needle, std::string_view hay) {
  size_t at = 0;
  for (char c : hay)
    if (at < needle.size() && needle[at] == c) ++at;
  return at == needle.size();
}

// 0 best .. 4 worst; -1 no match. `q` and `path` are lower case; a folder's path has no "/".
int rank(std::string_view q, std::string_view path) {
  if (q.empty()) return 0;
  // A query with a "/" cannot match the name alone: "src/l" reaches "src/lib" by the path test and
  // ranks 1.
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.starts_with(q)) return 0;
  if (path.starts_with(q)) return 1;
  if (name.find(q) != std::string_view::npos) return 2;
  if (path.find(q) != std::string_view::npos) return 3;
  if (subsequence(q, path)) return 4;
  return -1;
}

struct Candidate {
  int rank;
  int depth;
  FileMatch m;
};

}  // namespace

bool skippedFolder(std::string_view name) {
  static constexpr std::string_view kSkipped[] = {
      ".git", ".hg",         ".svn",          "node_modules", "__pycache__", ".venv",
      ".tox", ".mypy_cache", ".pytest_cache", ".next",        ".cache",      ".gradle",
  };
  return std::find(std::begin(kSkipped), std::end(kSkipped), name) != std::end(kSkipped);
}

Result<void> checkFileQuery(std::string_view q) {
  if (q.find('\0') != std::string_view::npos)
    return failAs(ErrorKind::invalid, "the file query holds a NUL byte");
  if (q.starts_with('/') || q.starts_with('~'))
    return failAs(ErrorKind::invalid, "files are named relative to the session's folder");
  // Compares whole elements, so "a..b" passes while "src/../x" is refused at its second element.
  for (size_t at = 0; at <= q.size();) {
    size_t end = q.find('/', at);
    if (end == std::string_view::npos) end = q.size();
    if (q.substr(at, end - at) == "..")
      return failAs(ErrorKind::invalid, "files outside the session's folder are not offered");
    at = end + 1;
  }
  return {};
}

Result<std::vector<FileMatch>> matchFiles(std::string_view root, std::string_view query,
                                          const FileMatchLimits& limits) {
  if (auto ok = checkFileQuery(query); !ok) return std::unexpected(ok.error());
  auto base = resolvePath(root);
  if (!base) return std::unexpected(base.error());
  std::error_code ec;
  if (!fs::is_directory(*base, ec)) return failAs(ErrorKind::notFound, "not a folder: {}", *base);
  const std::string q = lower(query);

  std::vector<Candidate> found;
  std::deque<std::pair<std::string, int>> folders{{"", 0}};  // relative path, depth
  size_t visited = 0;
  bool stop = false;
  while (!folders.empty() && !stop) {
    auto [rel, depth] = std::move(folders.front());
    folders.pop_front();
    fs::directory_iterator it(rel.empty() ? fs::path(*base) : fs::path(*base) / rel,
                              fs::directory_options::skip_permission_denied, ec);
    if (ec) continue;
    std::vector<std::pair<std::string, bool>> entries;  // name, is a folder
    for (; it != fs::directory_iterator() && !ec; it.increment(ec)) {
      // The count includes entries that are dropped further down. The clock is asked only at each
      // 256th entry, so a smaller tree is walked to its end without asking.
      if (++visited > limits.visited || (visited % 256 == 0 && limits.overTime())) {
        stop = true;
        break;
      }
      std::string name = it->path().filename().string();
      auto st = it->symlink_status(ec);
      if (ec) {
        ec.clear();
        continue;
      }
      bool isDir = fs::is_directory(st);
      if (fs::is_symlink(st)) {
        // Listed only when it leads inside the folder; never walked through (no loops, and
        // nothing outside is reached by a path that looks inside).
        auto to = resolvePath(it->path().string());
        if (!to || !(isWithin(*base, *to) || *to == *base)) continue;
        isDir = false;
      } else if (!isDir && !fs::is_regular_file(st)) {
        // Sockets, FIFOs and devices are not offered.
        continue;
      }
      entries.emplace_back(std::move(name), isDir);
    }
    // Each folder's entries in name order, so that the answer does not depend on the disk's.
    std::sort(entries.begin(), entries.end());
    // Also runs when the walk was just stopped: what was gathered of this folder is still ranked.
    for (auto& [name, isDir] : entries) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      if (isDir && skippedFolder(name)) continue;
      // Queued before the rank is known, since a folder that does not match may hold entries that
      // do.
      if (isDir) folders.emplace_back(path, depth + 1);
      int r = rank(q, lower(path));
      if (r < 0 || found.size() >= kMaxCandidates) continue;
      found.push_back({r, depth, {isDir ? path + "/" : path, isDir}});
    }
    // With an empty query every entry ranks 0 and the queue never goes back to a smaller depth, so
    // later folders could not displace these results. Any other query goes on, as a deeper entry
    // may rank better.
    if (q.empty() && found.size() >= limits.results) break;
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.rank != b.rank ? a.rank < b.rank : a.depth < b.depth;
  });
  std::vector<FileMatch> out;
  for (size_t i = 0; i < found.size() && out.size() < limits.results; ++i)
    out.push_back(std::move(found[i].m));
  return out;
}

}  // namespace vorby::sys
