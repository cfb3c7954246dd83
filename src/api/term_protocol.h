// The message framing of the browser terminal, as xterm.js terminal clients
// speak it: every message after the handshake starts with one command byte
// ('0' data, '1' resize, '9' keep-alive); the server sends only '0' output and
// '9' echoes. Pure functions, no I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorby::api {

struct TermSize {
  uint16_t columns = 80;
  uint16_t rows = 24;
  bool operator==(const TermSize&) const = default;
};

// The largest size a client may give the pseudo-terminal. tmux allocates its
// grid and every attached client's redraw by the window's size, so a client
// asking for 65535 x 65535 would make the user's tmux server hold gigabytes;
// no screen shows more than a few hundred columns or rows.
inline constexpr uint16_t kMaxTermColumns = 1000;
inline constexpr uint16_t kMaxTermRows = 1000;

// The starting size from the first message: a text message, or a binary one
// beginning with "{", read as {"columns": n, "rows": n}; zero, missing or
// unreadable values leave 80 x 24; larger ones are cut to the maximum.
TermSize parseTermHandshake(std::string_view msg, bool text);

// The size a '1' message's payload asks for, cut to the maximum; nullopt
// unless it parses with both values between 1 and 65535.
std::optional<TermSize> parseTermResize(std::string_view payload);

enum class TermCommand { kIgnore, kInput, kResize, kPing };
// What a client message asks for; empty messages and unknown bytes are ignored.
TermCommand termCommandOf(std::string_view msg);

// The message carrying one read of terminal output.
std::string termOutputMessage(std::string_view bytes);

}  // namespace vorby::api
