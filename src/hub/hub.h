// The hub folder owns `vorby hub`, the server that devices enrol with and
// people sign in to:
//   store.h, sqlite_store.h   what the hub keeps (users, passkeys, credentials
//                             as hashes, codes, pairings, devices, summaries)
//   blob_store.h              the synced transcripts, one file per session
//   data_dir.h                the private data folder they live in
//   secret_token.h            the secrets it hands out, and their hashes
//   attempt_limiter.h         tries per source for codes and sign-ins
//   device_api.h              the HTTP calls of `vorby connect`, as values
//   admin.h                   the administration commands
//   routes_device.h           the routes of those calls
//   push_policy.h             when a session's change of state becomes a push
//   web_auth.h                who a request comes from (session cookie, access
//                             token), and the Host and Origin guard
//   routes_auth.h             passkey sign-up and sign-in, sessions, passkeys
//   routes_machines.h         the user's machines, synced transcripts, pairing
//                             approval
//   byte_range.h              the Range header of transcript reads
//   public_url.h              the public base URL (--url) and what it allows
//   hub_key.h                 the hub's WireGuard key, kept in the data folder
//   hub_server.h              everything a running hub holds, put together
//   tunnels.h                 the devices' tunnels: WireGuard, the hub's stack
//                             at 100.64.0.1, forwarding between one user's devices
// It may call base, sys, http, https, webauthn and transcript (to render synced transcripts),
// and the datapath libraries shared with the device (wireguard, netstack,
// wstunnel, https); never mesh, which is the device's side of the same
// protocol: both sides meet only in what travels between them.
#pragma once
