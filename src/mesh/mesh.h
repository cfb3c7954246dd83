// The mesh library: the device's side of the hub.
//
// Owns: the device's identity and state files (state.h) with what the hub
// assigned it (hub_assignment.h), targets and enrolment and pairing
// (target.h, enroll.h), the limits put on the hub's answers (hub_limits.h,
// hub_codec.h), the WireGuard configuration built from the state
// (wg_config.h), the tunnel's supervisor and the datapath it brings up
// (tunnel.h, datapath.h, mesh_url.h), and the syncer of session transcripts
// (syncer.h).
//
// May call: the datapath libraries (wireguard, netstack, wstunnel, https),
// transcript (for the syncer), sys and base. Nothing below it calls it.
#pragma once

#include "mesh/datapath.h"
#include "mesh/enroll.h"
#include "mesh/hub_assignment.h"
#include "mesh/state.h"
#include "mesh/syncer.h"
#include "mesh/target.h"
#include "mesh/tunnel.h"
#include "mesh/wg_config.h"
