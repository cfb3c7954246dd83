// The device's identity and what each hub told it, one state file per hub host
// under ~/.vorby, plus the stable machine identifier sent with pairing
// requests. The files hold a private key: they are written with mode 0600 and
// replaced atomically, so a crash or a full disk in the middle of a save never
// loses the identity that was there before.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/hub_assignment.h"
#include "sys/tmux_proxy.h"

namespace vorby::mesh {

// A device's state at one hub: where the hub is, the device's key pair, and
// what the hub assigned it.
struct State : HubAssignment {
  std::string Host;    // hub host as given, without scheme; selects the file
  std::string Scheme;  // "http" or "https"
  std::string PrivateKey;  // X25519, raw 32 bytes in standard base64
  std::string PublicKey;
};

// The JSON text of a state file: keys in a fixed order, two-space indent, no
// trailing newline; proxy_port, proxy_scheme and proxy_ca left out when unset.
std::string encodeState(const State& s);
// Parses a state file's text; an error for anything that is not a JSON object,
// beginning with `what` (the file's path, when it has one).
Result<State> decodeState(std::string_view text, std::string_view what = "state file");

// <home>/.vorby, created when missing and made 0700 when it is not; an error
// when it is a symbolic link or another user's folder (sys::makePrivateDir).
Result<std::string> stateDir(const std::string& home);
// The state file of a host: conn-<host with ":" and "/" as "_">.json in stateDir().
Result<std::string> statePath(const std::string& home, const std::string& host);
// Reads a host's state. A missing file is an error of kind notFound ("no
// saved state"); any other error (the folder refused, a file unreadable, over
// kMaxStateFile or not a JSON object) names the file, and callers that would
// make a new identity must not take it for a missing one. Durations and ports
// out of range read as the hub's would (hub_limits.h).
Result<State> loadState(const std::string& home, const std::string& host);
// Writes the state to its host's file (mode 0600), atomically; refuses a state
// whose text would be larger than loadState reads.
Result<void> saveState(const std::string& home, const State& s);

// A fresh X25519 key pair (private key clamped as WireGuard stores it), each
// the raw 32 bytes in standard base64.
Result<std::pair<std::string, std::string>> newKeypair();
// The public key of a base64 private key.
Result<std::string> publicKeyOf(const std::string& privateKeyB64);

// n random bytes as 2n lower-case hex digits.
std::string randHex(size_t n);

// The machine identifier: "hw:" + the first non-empty of the system id files
// (lower-cased), else "file:" + an id persisted in ~/.vorby/machine-id. Never
// fails; without files or home it differs from call to call.
std::string machineID(const std::string& home);
// The same, with the system id files given (for tests).
std::string machineIDFrom(const std::string& home, const std::vector<std::string>& systemIDFiles);

// Saves the hub proxy's certificate as ~/.vorby/proxy-ca.pem and offers it to
// the proxy holder, unless the text is empty or the holder has a CA already.
void applyProxyCA(const std::string& home, const std::string& pem, sys::TmuxProxyHolder& proxy);
// Offers the holder the proxy (and its CA) of the first saved state, in
// file-name order, that has a proxy port, unless the holder has a proxy.
void adoptSavedTmuxProxy(const std::string& home, sys::TmuxProxyHolder& proxy);

}  // namespace vorby::mesh
