/*
 * Turns a public base URL into the origin and RP ID that passkeys are bound to, or refuses it with
 * a reason. parse() takes the URL apart from left to right (scheme, authority, port, host),
 * applies the host rules and builds the result. relyingPartyFromUrl() then puts "passkeys" before
 * an error or fills in the name. The host is lower-cased before it is checked, which isHostName()
 * relies on, as it accepts no capitals.
 */
#include "webauthn/relying_party.h"

#include <algorithm>
#include <cctype>

#include "base/text.h"
#include "webauthn/refusal.h"

namespace vorby::webauthn {
namespace {

// Whether a browser reads the host as an IPv4 address: the URL standard does
// so whenever the last label is a number, decimal or 0x-hexadecimal
// ("10.0.0.1", "0x7f.1", "example.123").
bool isIPv4(std::string_view host) {
  const size_t dot = host.rfind('.');
  std::string_view last = dot == std::string_view::npos ? host : host.substr(dot + 1);
  if (last.empty()) return false;
  auto all = [](std::string_view s, auto pred) { return std::all_of(s.begin(), s.end(), pred); };
  if (all(last, [](char c) { return c >= '0' && c <= '9'; })) return true;
  // all_of holds for an empty range, so a bare "0x" counts as a number too. The cast to unsigned
  // char matters because isxdigit is undefined for negative values other than EOF.
  return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
         all(last.substr(2),
             [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A DNS name as browsers take it for an RP ID: labels of letters, digits and
// hyphens, none empty (a trailing dot included) and none over 63 bytes.
bool isHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (std::string_view label : split(host, ".")) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
  }
  return true;
}

bool isLocalhost(std::string_view host) {
  // ".localhost" is 10 characters, so the size test asks for at least one more before the dot.
  return host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"));
}

Result<RelyingParty> parse(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return refuse("not a URL: {}", url);
  const std::string scheme = toLowerASCII(url.substr(0, sep));
  if (scheme != "https" && scheme != "http") return refuse("{} is neither https nor http", url);
  std::string_view rest = url.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refuse("{} carries a user name", url);
  // Must come before the search for the last colon: in "[::1]" that colon is inside the address,
  // and "1]" would be refused as a port.
  if (authority.starts_with("[")) {
    return refuse(
        "{} has an IP address as its host, which browsers refuse as a relying party ID: use a host "
        "name (localhost on this machine)",
        url);
  }
  std::string_view hostPart = authority;
  std::string_view port;
  if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    int64_t n = 0;
    if (port.empty() ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !parseInt64(port, &n) || n < 1 || n > 65535) {
      return refuse("{} has no valid port", url);
    }
    // A browser leaves the default port out of the origin, so https with 443 clears it, while http
    // with 443 keeps it.
    if ((scheme == "https" && n == 443) || (scheme == "http" && n == 80)) port = {};
  }
  const std::string host = toLowerASCII(hostPart);
  if (isIPv4(host)) {
    return refuse(
        "{} has an IP address as its host, which browsers refuse as a relying party ID: use a host "
        "name (localhost on this machine)",
        url);
  }
  if (!isHostName(host)) return refuse("{} has no valid host name (use its ASCII form)", url);
  if (scheme == "http" && !isLocalhost(host)) {
    return refuse(
        "http:// needs the host localhost; other hosts need https, as browsers offer passkeys only "
        "there");
  }
  RelyingParty rp;
  rp.id = host;
  rp.origin = scheme + "://" + host;
  if (!port.empty()) rp.origin += ":" + std::string(port);
  return rp;
}

}  // namespace

Result<RelyingParty> relyingPartyFromUrl(std::string_view url, std::string_view name) {
  auto rp = parse(url);
  if (!rp) return wrapErr(rp, "passkeys");
  rp->name = std::string(name);
  return rp;
}

}  // namespace vorby::webauthn
