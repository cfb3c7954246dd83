// The relying party a hub is to passkeys: its origin and RP ID, both taken
// from the public base URL people open (`--url`).
//
// The origin is scheme://host[:port] as a browser serialises it (lower-case
// host, no default port); the RP ID is the host. Browsers refuse an IP
// address as an RP ID and WebAuthn outside a secure context, so such a URL is
// refused here with the reason, at start, instead of every sign-in failing
// in the browser: https with a host name, or http on localhost.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::webauthn {

struct RelyingParty {
  std::string id;      // "hub.example.org"
  std::string origin;  // "https://hub.example.org" (":8443" when not the default port)
  std::string name;    // shown by the browser beside the passkey
};

// Errors (kind invalid), each starting "passkeys: ": "passkeys: https://10.0.0.1
// has an IP address as its host, which browsers refuse as a relying party ID:
// use a host name (localhost on this machine)", "passkeys: http:// needs the
// host localhost; other hosts need https", "passkeys: not a URL: ...".
Result<RelyingParty> relyingPartyFromUrl(std::string_view url, std::string_view name = "vorby");

}  // namespace vorby::webauthn
