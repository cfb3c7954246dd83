#include "mesh/mesh_url.h"

#include <algorithm>
#include <cctype>

#include "https/beast_client.h"
#include "mesh/hub_codec.h"
#include "mesh/target.h"

namespace vorby::mesh {
namespace {

constexpr std::string_view kRefused = "refusing the hub's tunnel url (mesh_url)";

bool sameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

Result<void> checkHubScheme(std::string_view scheme, std::string_view host) {
  if (!sameName(scheme, "http") || isLoopback(host)) return {};
  return failAs(ErrorKind::invalid,
                "refusing plain http to {}: the device's credentials would cross the network "
                "unencrypted; plain http is only for a hub on this machine (use https://{})",
                host, host);
}

Result<void> checkMeshURL(std::string_view meshURL, std::string_view hubHost) {
  auto mesh = https::parseWebSocketURL(meshURL);
  if (!mesh) return failAs(ErrorKind::invalid, "{}: {}", kRefused, mesh.error().message);
  auto hub = https::parseHttpURL(fmt::format("https://{}", hubHost));
  if (!hub)
    return failAs(ErrorKind::invalid, "{}: the hub's own host: {}", kRefused, hub.error().message);
  if (!sameName(mesh->host, hub->host)) {
    return failAs(ErrorKind::invalid, "{}: it leads to \"{}\", not to the hub \"{}\"", kRefused,
                  mesh->host, hub->host);
  }
  if (!mesh->tls && !isLoopback(hubHost)) {
    return failAs(ErrorKind::invalid,
                  "{}: ws:// would carry the mesh token unencrypted; only a hub on this machine "
                  "may use it (want wss://)",
                  kRefused);
  }
  return {};
}

std::string meshURLWithToken(std::string_view meshURL, std::string_view token) {
  // A fragment is never sent: the token must come before it, or not at all.
  std::string url(meshURL.substr(0, meshURL.find('#')));
  if (url.find('?') == std::string::npos) {
    url += '?';
  } else if (!url.ends_with('?') && !url.ends_with('&')) {
    url += '&';
  }
  return url + "token=" + https::queryEscape(token);
}

}  // namespace vorby::mesh
