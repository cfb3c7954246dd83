#include "http/router.h"

#include <algorithm>

#include "base/text.h"
#include "http/answer.h"
#include "sys/fs.h"

namespace vorby::http {

std::string cleanRequestPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string np(p);
  if (np.front() != '/') np.insert(np.begin(), '/');
  std::string out = sys::cleanPath(np);
  if (np.back() == '/' && out != "/") out.push_back('/');
  return out;
}

Router::Router(std::vector<Route> routes, Handler fallback, HostAllowList hosts)
    : routes_(std::move(routes)), fallback_(std::move(fallback)), hosts_(std::move(hosts)) {}

void Router::operator()(Exchange& ex) const {
  // Before anything else, redirects included: a request through a foreign name
  // learns nothing and changes nothing.
  if (!hosts_.allowsHost(ex.header("Host"))) {
    ctrlErr(ex, http::status::forbidden, "host not allowed");
    return;
  }
  const std::string path(ex.path());
  const auto method = ex.method();
  if (method != http::verb::connect) {
    std::string clean = cleanRequestPath(path);
    if (clean != path) {
      // Browsers read a backslash as "/" in a path, so a Location of
      // "/<backslash>evil.example" would send them to another host; escaped,
      // it stays a path of ours. A clean path never begins with "//".
      std::string loc = replaceAll(clean, "\\", "%5C");
      if (loc.starts_with("//")) {
        ctrlErr(ex, http::status::bad_request, "bad path");
        return;
      }
      if (!ex.rawQuery().empty()) loc += "?" + std::string(ex.rawQuery());
      Response res{http::status::moved_permanently, 11};
      res.set(http::field::location, loc);
      if (method == http::verb::get || method == http::verb::head) {
        res.set(http::field::content_type, "text/html; charset=utf-8");
        res.body() = "<a href=\"" + htmlEscape(loc) + "\">Moved Permanently</a>.\n\n";
      }
      ex.send(std::move(res));
      return;
    }
  }

  const bool getLike = method == http::verb::get || method == http::verb::head;
  for (const auto& r : routes_) {
    if (!r.matches(path)) continue;
    if (r.method == method || (r.method == http::verb::get && method == http::verb::head)) {
      // Every route, reads included: a page of another site must not even
      // have the service do the work of a read (a search it can time).
      const std::string fetchSite = ex.header("Sec-Fetch-Site"), origin = ex.header("Origin"),
                        referer = ex.header("Referer");
      if (!hosts_.allowsSource({fetchSite, origin, referer}, ex.header("Host"))) {
        ctrlErr(ex, http::status::forbidden, "origin not allowed");
        return;
      }
      r.handler(ex);
      return;
    }
  }
  if (getLike) {
    fallback_(ex);
    return;
  }
  // 405: every path accepts GET and HEAD (the fallback), plus its own routes.
  std::vector<std::string> allow = {"GET", "HEAD"};
  for (const auto& r : routes_) {
    if (!r.matches(path)) continue;
    std::string m(http::to_string(r.method));
    if (std::find(allow.begin(), allow.end(), m) == allow.end()) allow.push_back(m);
  }
  std::sort(allow.begin(), allow.end());
  std::string allowText;
  for (const auto& m : allow) allowText += (allowText.empty() ? "" : ", ") + m;
  Response res{http::status::method_not_allowed, 11};
  res.set(http::field::allow, allowText);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = "Method Not Allowed\n";
  ex.send(std::move(res));
}

}  // namespace vorby::http
