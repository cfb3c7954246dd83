// Getting this device an identity at a hub, and holding it.
//
// A target with a code enrols at once through POST /connect; a host alone
// runs web pairing: the hub hands out a link that the user opens and approves
// in a browser while this side polls, every 3 s, for up to 10 minutes of its
// own time (the hub may give up sooner: "expired"). A complete identity saved
// for the host skips pairing and the hub altogether; a code always enrols
// anew, reusing only the saved key pair.
//
// What it trusts: the hub's answers only as far as their shape is checked
// here; anything else is a failure whose text the command prints as is. What
// it guards: the mesh token, the private key and the poll token never appear
// in an error text, a log line or an argument list; whatever the hub wrote
// (its error texts, names, ids, addresses, the pairing link) reaches the
// terminal and the log only through displaySafe, cut short and with every
// control character escaped, and the pairing link reaches a browser only
// when it is a web page of the hub itself. A state file is written only after a
// successful enrolment or approval, so a failed attempt leaves the saved one
// as it was. Everything runs on the caller's thread; the only wait is the
// poll loop, which a stop request ends.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/lang.h"
#include "https/client.h"
#include "mesh/hub_api.h"
#include "mesh/hub_assignment.h"
#include "mesh/state.h"
#include "mesh/target.h"
#include "sys/clock.h"
#include "sys/process.h"

namespace vorby::mesh {

// The error a stop request ends a wait with.
inline constexpr std::string_view kContextCanceled = "context canceled";

// Runs the tunnel for an enrolled state until the stop token fires; what the
// connect command does once the device has its identity.
using RunTunnel = std::function<Result<void>(std::stop_token, const State&)>;

// Holds the enrolled state without a tunnel: returns once stop is requested.
Result<void> holdUntilStopped(std::stop_token stop, const State& s);

// What enrolment and pairing take from outside. The references must outlive
// every call made with this value.
struct EnrollEnv {
  https::HttpsClient& hub;
  sys::Clock& clock;           // the poll's ticker and local deadline
  sys::ProcessRunner& runner;  // starts xdg-open; must live as long as the process
  std::string home;            // the state files live in <home>/.vorby
  std::string hostname;        // sent to the hub; may be empty
  std::ostream& out;           // what the user is told (standard output)
  RunTunnel runTunnel = holdUntilStopped;
  Lang lang = Lang::en;  // of what the user is told and of the errors
};

// The hub's enrolment answer; also the identity part of an approved poll.
using connectResp = HubAssignment;

// POSTs the code and public key to <scheme>://<host>/connect (20 s). Fails with
// "connect to <host>: ..." without an answer, "bad enrollment response: ..."
// for a 200 that is not a connectResp or holds a value out of range
// (hub_limits.h: an overlay address outside the overlay, a port above 65535,
// a name or certificate too long), "enrollment response missing mesh
// url/token", or "enrollment rejected (<status>): <the hub's error>".
Result<connectResp> enroll(const EnrollEnv& env, std::stop_token stop, const std::string& scheme,
                           const std::string& host, const std::string& code,
                           const std::string& publicKey, const std::string& version);

// Asks the hub for a pairing link (20 s); pairId, linkUrl and pollToken are
// all present in a successful result.
Result<pairStartResp> pairStart(const EnrollEnv& env, std::stop_token stop,
                                const std::string& scheme, const std::string& host,
                                const std::string& publicKey, const std::string& version);

// Polls the pairing until the hub approves it (printing that it did), denies
// it, lets it expire or answers an unknown status, until 10 minutes of pending
// answers have passed on env.clock, or until stop is requested (then the error
// is kContextCanceled). The first poll is at once, then one per 3 s tick.
Result<connectResp> pairPoll(const EnrollEnv& env, std::stop_token stop, const std::string& scheme,
                             const std::string& host, const std::string& pairID,
                             const std::string& pollToken);

// One poll (15 s), the poll token as a bearer credential.
Result<pairPollResp> pairPollOnce(const EnrollEnv& env, std::stop_token stop,
                                  const std::string& pollURL, const std::string& pollToken);

// Copies the hub's fields into the state (the keepalive brought into range),
// saves it and logs the enrolment. A failed save says that the hub holds a
// device this side did not keep: "save state: <why> (the hub <host> enrolled
// this device as "<id>", which is not saved here: remove that device at the hub)".
Result<void> applyEnroll(const EnrollEnv& env, State& state, const connectResp& answer);

// applyEnroll, tells the user the device is connected, then runs the tunnel.
Result<void> applyEnrollAndHold(const EnrollEnv& env, std::stop_token stop, State& state,
                                const connectResp& answer);

// The saved identity for the host when it is complete (the hub is not
// called), else the result of web pairing, saved. A saved key pair is kept.
Result<State> ensurePaired(const EnrollEnv& env, std::stop_token stop, const std::string& scheme,
                           const std::string& host, const std::string& version);

Result<void> connectWithCode(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                             const std::string& version);
Result<void> connectNoCode(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                           const std::string& version);

// Enrols (with a code) or pairs (without), then runs env.runTunnel until stop
// is requested. Returns the enrolment, pairing or tunnel error.
Result<void> Connect(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                     const std::string& version);

// Enrols with the code of a target that has one, else pairs (or reuses the
// saved identity); prints that the device is bound and returns without a
// tunnel. What the installer does before it writes a unit naming the host.
Result<void> Pair(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                  const std::string& version);

// Why a pairing link from the hub at `hubHost` is not opened in a browser, in
// the user's language; nullopt when it may be. Only a web page of the hub
// itself is opened: an https URL (http only for a loopback hub) whose host is
// the hub's, without user information, white space, control characters or
// backslashes. Anything else could make the opener run a program, read a
// local file or fetch a share.
std::optional<std::string> pairingLinkRefusal(Lang lang, std::string_view link,
                                              std::string_view hubHost);

// Starts xdg-open with the URL, not waiting for it (it may stay as long as
// the browser it started); a missing or failing xdg-open is ignored, the link
// having been printed. The runner must live as long as the process.
void openBrowser(sys::ProcessRunner& runner, const std::string& url);

}  // namespace vorby::mesh
