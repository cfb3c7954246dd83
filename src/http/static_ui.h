// The web UI: every GET or HEAD that no API route takes is answered from the UI
// tree, the embedded one or, once the updater has set one, a tree on disk.
// Paths that name no file get the shell's index.html, so the application's
// own client-side routes survive a reload.
#pragma once

#include <string>
#include <string_view>

#include "http/http_server.h"
#include "http/ui_tree.h"

namespace vorby::http {

// The web UI's Content-Security-Policy: its own scripts, styles, images,
// fonts, manifest, service worker and connections (fetch, event streams and
// the terminal's WebSocket), nothing from elsewhere, no plugins, no framing.
// Inline styles stay allowed because the terminal's renderer writes its
// colours into <style> elements; inline and injected scripts do not run.
inline constexpr std::string_view kUIPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: blob:; font-src 'self' data:; connect-src 'self'; "
    "manifest-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// The directory of the UI tree on disk; empty for the embedded tree. Guarded
// by a reader-writer lock; each request reads it once.
std::string servedUIDir();
void setServedUIDir(std::string dir);

// Answers the tree's index.html (200, text/html), or 404 {"error": "spa index.html missing"}.
void serveIndex(Exchange& ex, const UITree& tree);

// The handler for every path no route takes.
Handler staticHandler();

}  // namespace vorby::http
