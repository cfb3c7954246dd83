#include "mesh/target.h"

namespace vorby::mesh {
namespace {

struct SchemeSplit {
  std::string_view scheme;
  bool explicitScheme = false;
  std::string_view rest;
};

SchemeSplit splitScheme(std::string_view target) {
  size_t at = target.find("://");
  if (at == std::string_view::npos) return {"https", false, target};
  return {target.substr(0, at), true, target.substr(at + 3)};
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string schemeFor(const SchemeSplit& split, std::string_view host) {
  if (!split.explicitScheme && isLoopback(host)) return "http";
  return std::string(split.scheme);
}

}  // namespace

bool hasCode(std::string_view target) {
  std::string_view rest = splitScheme(target).rest;
  size_t slash = rest.find('/');
  return slash != std::string_view::npos && !trimSlashes(rest.substr(slash + 1)).empty();
}

HubHost parseHost(std::string_view target) {
  SchemeSplit split = splitScheme(target);
  std::string host(trimSlashes(split.rest));
  return {schemeFor(split, host), host};
}

Result<HubTarget> parseTarget(std::string_view target) {
  SchemeSplit split = splitScheme(target);
  size_t slash = split.rest.find('/');
  std::string_view host = split.rest.substr(0, slash);
  std::string_view code = slash == std::string_view::npos
                              ? std::string_view{}
                              : trimSlashes(split.rest.substr(slash + 1));
  if (host.empty())
    return failAs(ErrorKind::invalid,
                  "expected \"<host>/<code>\" (e.g. vorby connect hub.example.com/7KQ2-XM4P)");
  return HubTarget{schemeFor(split, host), std::string(host), std::string(code)};
}

bool isLoopback(std::string_view host) {
  if (host.find(':') != std::string_view::npos && host.find("::") == std::string_view::npos)
    host = host.substr(0, host.rfind(':'));
  // A bracketed IPv6 literal keeps its colons; a port follows the bracket.
  if (host.starts_with('[') && host.find("]:") != std::string_view::npos)
    host = host.substr(0, host.find("]:") + 1);
  return host == "localhost" || host.starts_with("127.") || host == "[::1]" || host == "::1";
}

}  // namespace vorby::mesh
