/*
 * Derives the locations from two optional settings and the home directory. claudePathsFor fills
 * the stored strings, while root() is worked out from projects at each call, so imageCache() and
 * sessions() follow a projects directory that was set by hand.
 */
#include "claude/claude_paths.h"

#include "sys/fs.h"

namespace vorby::claude {

ClaudePaths claudePathsFor(const sys::Config& config) {
  const std::string& home = config.home;
  auto inHome = [&](const std::string& rel) { return home.empty() ? "" : home + "/" + rel; };
  ClaudePaths p;
  p.projects = !config.claudeDir.empty() ? config.claudeDir
               : home.empty()            ? std::string(".claude/projects")
                                         : home + "/.claude/projects";
  p.settings =
      !config.claudeSettings.empty() ? config.claudeSettings : inHome(".claude/settings.json");
  p.userFile = inHome(".claude.json");
  return p;
}

std::string ClaudePaths::root() const {
  std::string clean = sys::cleanPath(projects);
  auto slash = clean.rfind('/');
  // Without a slash the parent is the working directory. A slash at 0, as in "/projects", needs
  // its own answer, since substr would give an empty string.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return clean.substr(0, slash);
}

std::string ClaudePaths::imageCache() const { return sys::joinPath(root(), "image-cache"); }

std::string ClaudePaths::sessions() const { return sys::joinPath(root(), "sessions"); }

}  // namespace vorby::claude
