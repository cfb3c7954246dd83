#include "api/routes_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "api/request_json.h"
#include "api/routes_pane.h"
#include "base/text.h"
#include "claude/trust.h"
#include "http/answer.h"
#include "sessions/launch.h"
#include "sessions/resolve.h"
#include "sys/fs.h"
#include "tmux/adapter.h"

namespace vorby::api {
namespace {

using transcript::claudeSnapshot;

constexpr size_t kBodyLimit = 1 << 20;  // launch requests are a few short fields

// A request body decoded as a JSON object (null counts as an empty one); the
// error to answer when it is too large (413) or anything else ("bad json").
Result<json> readJSONObject(Exchange& ex) {
  auto doc = readJSONBody(ex, kBodyLimit);
  if (!doc) return doc;
  if (doc->is_null()) return json::object();
  if (!doc->is_object()) return failAs(ErrorKind::invalid, "bad json");
  return doc;
}

// A NUL-holding text names no directory (the OS would see only its start).
bool isDir(const std::string& path) {
  struct stat st {};
  return sys::checkPathText(path) && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Runs a session-creating tmux command; the 500 answer's text when it fails.
std::optional<std::string> startTmux(sys::ProcessRunner& runner, std::vector<std::string> argv) {
  auto run = tmux::runTmux(runner, std::move(argv));
  if (!run.ok) return run.failureText();
  return std::nullopt;
}

// The directory for tmux's -c: absolute, because tmux resolves a relative one
// against its server's directory, not ours.
std::string tmuxDir(const std::string& dir) {
  if (dir.empty()) return dir;
  auto abs = claude::absolutePath(dir);
  return abs ? *abs : dir;
}

}  // namespace

void handleStart(Exchange& ex, const Services& svc) {
  auto body = readJSONObject(ex);
  if (!body) return ctrlError(ex, body.error());
  std::string session, cwd, cmd;
  if (!member(*body, "session", &session) || !member(*body, "cwd", &cwd) ||
      !member(*body, "cmd", &cmd)) {
    ctrlErr(ex, http::status::bad_request, "bad json");
    return;
  }
  if (trimSpace(session).empty()) {
    ctrlErr(ex, http::status::bad_request, "session required");
    return;
  }
  if (refuseNul(ex, "session", session) || refuseNul(ex, "cmd", cmd)) return;
  // tmux would start in the directory the text's start names.
  if (!sys::checkPathText(cwd)) {
    ctrlErr(ex, http::status::bad_request, "not a directory: " + cwd);
    return;
  }
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  sessions::SessionTarget t = sessions::resolveSessionTarget(session, svc.sources(runner));
  if (t.stale) {
    ctrlJSON(ex, http::status::conflict, json{{"ok", false}, {"kind", "stale"}});
    return;
  }
  if (tmux::tmuxSessionLive(t.target, runner)) {
    ctrlJSON(ex, http::status::ok, json{{"ok", true}, {"already", true}});
    return;
  }
  if (cmd.empty()) {
    if (auto snaps = svc.scan()) {
      // A known session that cannot come back starts nothing: a shell in
      // another folder would pass for the resumed session.
      auto rc = sessions::claudeResumeFor(t.target, *snaps);
      if (!rc) {
        ctrlError(ex, rc.error());
        return;
      }
      if (rc->ok) {
        cmd = rc->command;
        if (cwd.empty()) cwd = rc->dir;
      }
    }
  }
  auto argv = tmux::cmd::newDetachedSession(t.target, tmuxDir(cwd), cmd,
                                            tmux::tmuxProxyEnvArgs(svc.tmuxProxy->get()));
  if (auto err = startTmux(runner, std::move(argv))) {
    ctrlErr(ex, http::status::internal_server_error, *err);
    return;
  }
  ctrlJSON(ex, http::status::ok, json{{"ok", true}});
}

void handleNew(Exchange& ex, const Services& svc) {
  auto body = readJSONObject(ex);
  if (!body) return ctrlError(ex, body.error());
  std::string cwd, mode;
  bool skip = false;
  if (!member(*body, "cwd", &cwd) || !member(*body, "permission_mode", &mode) ||
      !member(*body, "skip_permissions", &skip)) {
    ctrlErr(ex, http::status::bad_request, "bad json");
    return;
  }
  cwd = std::string(trimSpace(cwd));
  if (cwd.empty()) cwd = ".";
  if (!isDir(cwd)) {
    ctrlErr(ex, http::status::bad_request, "not a directory: " + cwd);
    return;
  }
  auto suffix = sessions::claudePermSuffix(skip, mode);
  if (!suffix) {
    ctrlErr(ex, http::status::bad_request, suffix.error().message);
    return;
  }
  claude::trustFolder(cwd, svc.claude.userFile);
  std::string name = sessions::newTmuxName();
  std::vector<std::string> envArgs = tmux::tmuxProxyEnvArgs(svc.tmuxProxy->get());
  for (auto& a : sessions::sandboxEnvArgs(skip)) envArgs.push_back(std::move(a));
  auto argv = tmux::cmd::newDetachedSession(name, tmuxDir(cwd), "claude" + *suffix, envArgs);
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  if (auto err = startTmux(runner, std::move(argv))) {
    ctrlErr(ex, http::status::internal_server_error, *err);
    return;
  }
  std::string sid =
      sessions::waitNewSessionId(svc.paneMapPath, name, svc.hookWait, *svc.clock, ex.stop());
  ctrlJSON(ex, http::status::ok, json{{"ok", true}, {"session", name}, {"session_id", sid}});
}

void handleDirs(Exchange& ex, const Services& svc) {
  std::string path(trimSpace(ex.query("path")));
  if (path.empty()) path = svc.config.home;
  if (path.empty()) path = "/";
  auto abs = claude::absolutePath(path);
  if (!abs || !sys::checkPathText(*abs)) {
    ctrlErr(ex, http::status::bad_request, "bad path");
    return;
  }
  DIR* d = ::opendir(abs->c_str());
  if (!d) {
    int e = errno;
    // os.ReadDir's wording: a file opens but cannot be listed.
    std::string op = e == ENOTDIR ? "readdirent" : "open";
    ctrlErr(ex, http::status::bad_request,
            "cannot read dir: " + op + " " + *abs + ": " + sys::errnoText(e));
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.starts_with('.')) continue;
    bool dir = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st {};
      dir = ::fstatat(::dirfd(d), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    if (dir) names.emplace_back(name);
  }
  ::closedir(d);
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return toLowerASCII(a) < toLowerASCII(b);
  });
  std::string parent = *abs;
  auto slash = parent.rfind('/');
  parent = slash == 0 || slash == std::string::npos ? "/" : parent.substr(0, slash);
  ctrlJSON(ex, http::status::ok, json{{"path", *abs}, {"parent", parent}, {"dirs", names}});
}

}  // namespace vorby::api
