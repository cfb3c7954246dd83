// The https library: HTTP/1.1 requests over TCP or TLS, for whatever talks to
// a server (the hub's calls, the UI updater).
//
// Owns: the client interface and its request and answer (client.h), the real
// client on Boost.Beast with one deadline per exchange and URL parsing
// (beast_client.h), the dialer it shares with the tunnel's WebSocket: a name
// lookup a deadline can abandon, close-on-exec connects, the TLS context and
// the certificate's host check (dial.h), and URL escaping (url_escape.h).
//
// May call: base, Boost.Beast, OpenSSL. Never the WireGuard, stack or tunnel
// libraries, nor anything of the device's side (mesh, transcript, sessions,
// api).
#pragma once

#include "https/beast_client.h"
#include "https/client.h"
#include "https/url_escape.h"
