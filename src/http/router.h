// Routing on method and exact path. GET routes answer HEAD too; a request no
// route takes gets the fallback (GET and HEAD) or 405 with an Allow header
// listing what the path does accept; a path that is not in clean form is
// redirected (301) to its clean form. Every request first passes the Host
// check; every route (all but the fallback, which serves the UI's own files
// and its navigations) also the Origin check (host_guard.h).
#pragma once

#include <string>
#include <vector>

#include "http/host_guard.h"
#include "http/http_server.h"

namespace vorby::http {

struct Route {
  http::verb method;
  std::string path;
  Handler handler;
  bool websocket = false;  // an upgrade route
  // The path ends in "/" and names every path below it as well ("/m/" takes
  // "/m/x/y"); the handler reads the rest from the request's path.
  bool prefix = false;

  bool matches(std::string_view requestPath) const {
    return prefix ? requestPath.size() > path.size() && requestPath.starts_with(path)
                  : requestPath == path;
  }
};

class Router {
 public:
  // `fallback` takes every GET or HEAD request that no route takes; `hosts`
  // decides which Host and Origin headers are served at all.
  Router(std::vector<Route> routes, Handler fallback, HostAllowList hosts);
  void operator()(Exchange& ex) const;

 private:
  std::vector<Route> routes_;
  Handler fallback_;
  HostAllowList hosts_;
};

// The clean form of a request path, as the router redirects to it: repeated
// slashes collapsed, "." and ".." resolved, a trailing slash kept.
std::string cleanRequestPath(std::string_view p);

}  // namespace vorby::http
