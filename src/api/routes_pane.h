// Driving a session's pane as if at its keyboard: POST /sendkeys types text and
// named keys (a submission first checks that Claude Code waits for input, then
// clears the line and can paste uploaded images), GET /capture returns the
// screen, GET /state what the screen shows.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "base/error.h"
#include "http/http_server.h"

namespace vorby::api {

void handleSendKeys(Exchange& ex, const Services& svc);
void handleCapture(Exchange& ex, const Services& svc);
void handleState(Exchange& ex, const Services& svc);

// Answers 400 {"error": "<what> holds a NUL byte"} when text holds one, and
// says whether it did: an argument reaches tmux only up to its first NUL, so
// "zz\0x" would act on the session zz and typed text would be cut short.
bool refuseNul(Exchange& ex, std::string_view what, std::string_view text);

// The cleaned, link-free path of an existing regular file inside dir (itself
// resolved through its links); nullopt for anything else, relative paths and
// paths that leave dir through a link included.
std::optional<std::string> validateUploadPath(std::string_view dir, std::string_view path);

// A paste-buffer name of this process's own: "vorby-img-" and 12 random hex
// digits, or (random source failing) the shared name counter and the time.
std::string imgBufferName();
// The same with a given random source (fills the span; false on failure).
std::string imgBufferNameWith(const std::function<bool(std::span<uint8_t>)>& random);

}  // namespace vorby::api
