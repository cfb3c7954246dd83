// Everything a running hub holds, put together: the data folder, the store,
// the synced transcripts, its WireGuard key, the settings it tells devices,
// the device API and its routes, the host guard and the HTTP server. The
// other pieces of a hub (the tunnels, people's sign-in and their API) are
// built by makers handed in, from the context below, and add their routes;
// nothing here knows what they are.
//
// Opening prepares everything that can fail before a byte is served, so a
// hub that cannot keep its records, read its key or use its URL says so at
// start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/error.h"
#include "http/host_guard.h"
#include "http/http_server.h"
#include "http/router.h"
#include "hub/blob_store.h"
#include "hub/data_dir.h"
#include "hub/device_api.h"
#include "hub/hub_key.h"
#include "hub/public_url.h"
#include "hub/store.h"
#include "sys/clock.h"

namespace vorby::hub {

// Where the hub listens unless told otherwise: loopback, for a reverse proxy
// in front (or a first try on one machine).
inline constexpr std::string_view kDefaultListen = "127.0.0.1:8080";
// The store setting the administration commands read the public URL from.
inline constexpr std::string_view kUrlSetting = "url";
// Connections served at once: after a restart every device redials at once,
// and an upgraded tunnel leaves the server's count, so this bounds the burst.
inline constexpr int kMaxHubConnections = 4096;
// The largest transcript the hub keeps per session.
inline constexpr int64_t kMaxTranscriptBytes = int64_t{1} << 30;

struct HubOptions {
  std::string listen{kDefaultListen};  // "host:port", "[v6]:port"
  std::string dataDir;
  // The public base URL; empty: the one saved by an earlier start, else
  // http://<listen> when that is a loopback address with a fixed port.
  std::string url;
};

// What the pieces of a hub are built from; it outlives them.
struct HubContext {
  Store& store;
  BlobStore& blobs;
  DeviceApi& deviceApi;
  sys::Clock& clock;
  const DataPaths& paths;
  const PublicUrl& url;
  const HubSettings& settings;
  const HubKey& key;
  // The hosts the hub answers to; a piece may add one while the hub runs.
  http::HostAllowList& hosts;
};

// A piece of the hub beside the device routes.
class HubPart {
 public:
  virtual ~HubPart() = default;
  // Its routes, taken once while the hub is put together.
  virtual std::vector<http::Route> routes() = 0;
  // Runs what it needs besides its routes until stop fires (called once the
  // hub listens, before the first request is served); stop fires before the
  // part is destroyed.
  virtual Result<void> start(std::stop_token stop) {
    (void)stop;
    return {};
  }
};
using HubPartMaker = std::function<Result<std::unique_ptr<HubPart>>(HubContext&)>;

// The URL a hub will use: `given` checked, else the saved one, else one
// made from a loopback listen address; an error saying what to give when
// there is none. Only a given URL needs saving.
Result<PublicUrl> chooseUrl(const std::string& given, const std::optional<std::string>& saved,
                            const std::string& listen);

class HubServer {
 public:
  // Prepares the data folder, opens the store, loads or makes the key,
  // settles and saves the URL, makes the owner on the first start (see
  // ownerLink), and builds the parts. Nothing listens yet.
  static Result<std::unique_ptr<HubServer>> open(const HubOptions& opts, sys::Clock& clock,
                                                 const std::vector<HubPartMaker>& parts = {});
  ~HubServer();
  HubServer(const HubServer&) = delete;
  HubServer& operator=(const HubServer&) = delete;

  // A sign-up link for the owner while the owner has no passkey: made with
  // the owner at the first start, and anew at each start until one is
  // registered.
  const std::optional<std::string>& ownerLink() const { return ownerLink_; }
  const PublicUrl& url() const { return url_; }
  const HubKey& key() const { return key_; }
  const DataPaths& paths() const { return paths_; }
  Store& store() { return *store_; }

  // Binds the listen address.
  Result<void> listen();
  int port() const;
  // Starts the parts and serves until stop fires, then shuts down gracefully.
  Result<void> serve(std::stop_token stop);
  // Connections still open (after serve returned: those past the grace period).
  int openConnections() const;

 private:
  HubServer() = default;

  HubOptions opts_;
  DataPaths paths_;
  PublicUrl url_;
  HubKey key_;
  HubSettings settings_;
  std::optional<std::string> ownerLink_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<DeviceApi> api_;
  std::unique_ptr<http::HostAllowList> hosts_;
  std::unique_ptr<HubContext> context_;
  std::vector<std::unique_ptr<HubPart>> parts_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace vorby::hub
