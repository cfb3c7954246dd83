#include "api/routes_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "api/upload_names.h"
#include "base/text.h"
#include "http/answer.h"
#include "http/exchange_body.h"
#include "http/multipart.h"
#include "http/temp_file.h"
#include "sessions/resolve.h"
#include "sys/fs.h"
#include "tmux/adapter.h"
#include "tmux/pane_map.h"

namespace vorby::api {
namespace {

using transcript::claudeSnapshot;

std::string fallbackDir(const Services& svc) {
  return sys::joinPath(sys::joinPath(svc.config.home, ".vorby"), "uploads");
}

}  // namespace

void handleUpload(Exchange& ex, const Services& svc) {
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  const sys::Config& cfg = svc.config;
  auto deadline = std::chrono::steady_clock::now() + cfg.uploadTimeout;
  ex.setReadDeadline(deadline);

  auto boundary = multipartBoundary(ex.header("Content-Type"));
  if (!boundary)
    return ctrlErr(ex, http::status::bad_request,
                   "bad or empty multipart body: " + boundary.error().message);
  // A declared length past the limit is answered at once, not after waiting
  // out the deadline for a body that may never come.
  const std::string tooLarge =
      "file too large (max " + std::to_string(cfg.maxUploadBytes) + " bytes)";
  if (!ex.checkDeclaredBody(static_cast<uint64_t>(std::max<int64_t>(cfg.maxUploadBytes, 0)))) {
    return ctrlErr(ex, http::status::payload_too_large, tooLarge);
  }
  MultipartLimits limits{.maxBodyBytes = cfg.maxUploadBytes,
                         .memoryBytes = cfg.uploadMemBytes,
                         .spillDir = cfg.tmpDir,
                         .deadline = deadline};
  ExchangeBodySource src(ex);
  auto form = parseMultipartForm(src, *boundary, limits);
  if (!form) {
    if (form.error().kind == ErrorKind::tooLarge)
      return ctrlErr(ex, http::status::payload_too_large, tooLarge);
    return ctrlError(ex, form.error().wrap("bad or empty multipart body"));
  }
  const FormFile* file = form->file("file");
  if (!file) return ctrlErr(ex, http::status::bad_request, "missing form field 'file'");

  std::string dir = uploadDirForSession(ex.query("session"), svc, runner);
  // Directories that already exist keep their own permissions.
  if (auto made = sys::makeDirs(dir, 0755); !made)
    return ctrlErr(ex, http::status::internal_server_error, "mkdir: " + made.error().message);

  std::string name = randomName(sanitizeExt(file->filename()));
  if (name.empty()) return ctrlErr(ex, http::status::internal_server_error, "name gen failed");

  auto resolved = sys::resolvePath(dir);
  if (!resolved) return ctrlErr(ex, http::status::bad_request, "bad target dir");
  const std::string& root = *resolved;
  auto dest = sys::joinConfined(root, name);
  if (!dest) return ctrlErr(ex, http::status::bad_request, "bad target path");

  TempFile tmp(root);
  if (tmp.fd() < 0)
    return ctrlErr(ex, http::status::internal_server_error, "temp: " + sys::errnoText(tmp.error()));
  auto copied = file->copyTo(tmp.fd());
  if (!copied)
    return ctrlErr(ex, http::status::internal_server_error, "write: " + copied.error().message);
  if (::fsync(tmp.fd()) != 0)
    return ctrlErr(ex, http::status::internal_server_error, "fsync: " + sys::errnoText(errno));
  if (int e = tmp.close(); e != 0)
    return ctrlErr(ex, http::status::internal_server_error, "close: " + sys::errnoText(e));
  if (::chmod(tmp.path().c_str(), 0644) != 0)
    return ctrlErr(ex, http::status::internal_server_error, "chmod: " + sys::errnoText(errno));
  if (::rename(tmp.path().c_str(), dest->c_str()) != 0)
    return ctrlErr(ex, http::status::internal_server_error, "rename: " + sys::errnoText(errno));
  tmp.keep();
  ctrlJSON(ex, http::status::ok, json{{"path", *dest}, {"size", *copied}, {"name", name}});
}

std::string uploadDirForSession(std::string_view session, const Services& svc,
                                sys::ProcessRunner& runner) {
  if (trimSpace(session).empty()) return fallbackDir(svc);
  return uploadDirFor(session, svc.panes(runner), tmux::loadPaneMap(svc.paneMapPath), svc);
}

std::string uploadDirFor(std::string_view session, const std::vector<tmux::tmuxPane>& panes,
                         const std::optional<tmux::PaneMap>& paneMap, const Services& svc) {
  session = trimSpace(session);
  if (session.empty()) return fallbackDir(svc);
  std::optional<Result<std::vector<claudeSnapshot>>> scanned;
  auto snapshots = [&]() -> const std::vector<claudeSnapshot>* {
    if (!scanned) scanned = svc.scan();
    return *scanned ? &**scanned : nullptr;
  };
  std::string target = sessions::resolveSessionTargetWith(
                           session, {.projectsDir = svc.claude.projects,
                                     .panes = panes,
                                     .paneMap = paneMap,
                                     .scan = [&]() -> Result<std::vector<claudeSnapshot>> {
                                       if (const auto* s = snapshots()) return *s;
                                       return std::unexpected(scanned->error());
                                     }})
                           .target;

  // A tmux name that carries the start of a known session's id.
  if (const auto* snaps = snapshots(); snaps && target.starts_with("cc-") && target.size() > 3) {
    std::string_view prefix = std::string_view(target).substr(3);
    for (const auto& s : *snaps) {
      if (!s.SessionID.starts_with(prefix)) continue;
      if (!s.Cwd.empty()) return sys::joinPath(s.Cwd, ".vorby-uploads");
      break;
    }
  }
  // Otherwise the session the pane map says the target's pane runs: sessions
  // started by /new or `vorby new` have random names that carry no id. A
  // session too new to have a transcript has the directory the hook reported.
  if (paneMap) {
    for (const auto& p : panes) {
      if (p.Name != target) continue;
      const tmux::paneMapEntry* e = tmux::entryFor(*paneMap, p);
      if (!e) continue;
      std::string dir = e->Cwd;
      if (const auto* snaps = snapshots()) {
        for (const auto& s : *snaps)
          if (s.SessionID == e->Sid && !s.Cwd.empty()) dir = s.Cwd;
      }
      if (!dir.empty()) return sys::joinPath(dir, ".vorby-uploads");
    }
  }
  return fallbackDir(svc);
}

}  // namespace vorby::api
