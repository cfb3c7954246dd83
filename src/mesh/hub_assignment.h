// What the hub assigns a device: its identity there, its place on the overlay,
// the tunnel to reach, and the hub's proxy. The same thirteen fields come with
// an enrolment and an approved pairing, are kept in the device's state file,
// and some come again with the device configuration; every reader and writer
// of them walks this one list, so a field is added or renamed in one place.
#pragma once

#include <cstdint>
#include <string>

namespace vorby::mesh {

struct HubAssignment {
  std::string DeviceID;
  std::string Name;
  std::string Owner;
  std::string OverlayIP;
  std::string OverlayCIDR;
  std::string CloudPublicKey;
  std::string CloudOverlayIP;
  std::string MeshURL;
  std::string MeshToken;
  int64_t KeepaliveSec = 0;
  int64_t ProxyPort = 0;
  std::string ProxyScheme;
  std::string ProxyCA;
};

namespace detail {
template <class A, class Visit>
void visitAssignment(A& a, Visit& visit) {
  visit("device_id", a.DeviceID);
  visit("name", a.Name);
  visit("owner", a.Owner);
  visit("overlay_ip", a.OverlayIP);
  visit("overlay_cidr", a.OverlayCIDR);
  visit("cloud_public_key", a.CloudPublicKey);
  visit("cloud_overlay_ip", a.CloudOverlayIP);
  visit("mesh_url", a.MeshURL);
  visit("mesh_token", a.MeshToken);
  visit("keepalive_sec", a.KeepaliveSec);
  visit("proxy_port", a.ProxyPort);
  visit("proxy_scheme", a.ProxyScheme);
  visit("proxy_ca", a.ProxyCA);
}
}  // namespace detail

// Calls visit(key, field) for each field with its JSON key, in the order the
// state file and the hub's answers list them; field is a std::string or an
// int64_t, const when a is.
template <class Visit>
void forEachAssignmentField(HubAssignment& a, Visit&& visit) {
  detail::visitAssignment(a, visit);
}
template <class Visit>
void forEachAssignmentField(const HubAssignment& a, Visit&& visit) {
  detail::visitAssignment(a, visit);
}

}  // namespace vorby::mesh
