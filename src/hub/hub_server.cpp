/*
 * Puts a hub together in one pass and then runs it. HubServer::open settles the URL, data folder,
 * store, key and owner in that order, then builds the device API, the host list and the context,
 * from which the makers build their parts. The routes of the API and the parts end up in one
 * router inside the HTTP server. After open come listen, which binds, and serve, which starts the
 * parts and blocks until it is told to stop.
 */
#include "hub/hub_server.h"

#include <unistd.h>

#include "base/log.h"
#include "http/answer.h"
#include "hub/admin.h"
#include "hub/routes_device.h"
#include "hub/sqlite_store.h"
#include "sys/fs.h"

namespace vorby::hub {

namespace {

using http::Exchange;

// The listen address as an http:// base URL, when a device on this machine
// could use it: a loopback host and a port that stays the same.
std::optional<std::string> loopbackBase(const std::string& listen) {
  std::string host, port;
  if (!http::splitHostPort(listen, &host, &port)) return std::nullopt;
  // Port 0 lets the system pick a port at each start, so a URL made from it would soon be wrong.
  if (!isLoopbackHost(host) || port.empty() || port == "0") return std::nullopt;
  return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + port;
}

// The owner's first link may have expired, or gone unseen, before a passkey
// was registered with it; no other command can make the owner again, so
// every start of a hub whose owner has no passkey hands out a new link.
Result<std::optional<std::string>> signupWhileNoPasskey(Admin& admin) {
  auto users = admin.store.users();
  if (!users) return std::unexpected(users.error());
  for (const auto& u : *users) {
    // The first owner found settles the answer, as each path below returns. A store without an
    // owner gives no link.
    if (!u.owner) continue;
    auto keys = admin.store.passkeysOf(u.id);
    if (!keys) return std::unexpected(keys.error());
    if (!keys->empty()) return std::optional<std::string>();
    auto link = newSignupLink(admin, u.name);
    if (!link) return std::unexpected(link.error());
    return std::optional<std::string>(*link);
  }
  return std::optional<std::string>();
}

}  // namespace

Result<PublicUrl> chooseUrl(const std::string& given, const std::optional<std::string>& saved,
                            const std::string& listen) {
  // A given URL that does not parse is an error; it does not fall back to the saved one.
  if (!given.empty()) return parsePublicUrl(given);
  if (saved) {
    auto u = parsePublicUrl(*saved);
    if (!u) return std::unexpected(u.error().wrap("the URL saved by an earlier start"));
    return u;
  }
  // Comes last, so a saved URL wins over the listen address even when that has changed since.
  if (auto base = loopbackBase(listen)) return parsePublicUrl(*base);
  return failAs(ErrorKind::invalid,
                "give --url, the public base URL people and devices reach the hub at (for "
                "example --url https://hub.example.com)");
}

HubServer::~HubServer() = default;

Result<std::unique_ptr<HubServer>> HubServer::open(const HubOptions& opts, sys::Clock& clock,
                                                   const std::vector<HubPartMaker>& parts) {
  // The constructor is private, which rules out make_unique. The object stays at this address for
  // life, as the context below refers to its members.
  std::unique_ptr<HubServer> h(new HubServer());
  h->opts_ = opts;
  // The URL is checked before anything is written, so that a mistyped flag
  // leaves no folder behind.
  if (!opts.url.empty()) {
    // Only checked here; chooseUrl parses it again once the saved value is known.
    if (auto u = parsePublicUrl(opts.url); !u) return std::unexpected(u.error());
  } else if (!opts.dataDir.empty() &&
             ::access(dataPaths(opts.dataDir).database.c_str(), F_OK) != 0) {
    // A new hub has no URL saved: without one to make either, refuse now.
    if (auto u = chooseUrl("", std::nullopt, opts.listen); !u) return std::unexpected(u.error());
  }
  auto paths = prepareDataDir(opts.dataDir);
  if (!paths) return std::unexpected(paths.error());
  h->paths_ = *paths;
  auto store = openSqliteStore(paths->database);
  if (!store) return std::unexpected(store.error().wrap("open " + paths->database));
  h->store_ = std::move(*store);
  auto saved = h->store_->setting(std::string(kUrlSetting));
  if (!saved) return std::unexpected(saved.error().wrap("read the saved URL"));
  auto url = chooseUrl(opts.url, *saved, opts.listen);
  if (!url) return std::unexpected(url.error());
  h->url_ = *url;
  // Written only when it differs. A URL made from the loopback address is saved too, and later
  // starts without --url then use it.
  if (!*saved || **saved != url->base) {
    if (auto r = h->store_->setSetting(std::string(kUrlSetting), url->base); !r) {
      return std::unexpected(r.error().wrap("save the URL"));
    }
  }
  auto key = loadOrMakeHubKey(sys::joinPath(paths->dir, kHubKeyFile));
  if (!key) return std::unexpected(key.error());
  h->key_ = *key;

  h->blobs_ = std::make_unique<BlobStore>(paths->transcripts, kMaxTranscriptBytes);
  Admin admin{.store = *h->store_, .blobs = *h->blobs_, .clock = clock, .publicUrl = url->base};
  auto owner = ensureOwner(admin);
  if (!owner) return std::unexpected(owner.error().wrap("make the owner"));
  h->ownerLink_ = *owner;
  // Asked only when ensureOwner gave no link, so that one start does not make two.
  if (!h->ownerLink_) {
    auto link = signupWhileNoPasskey(admin);
    if (!link) return std::unexpected(link.error().wrap("the owner's sign-up link"));
    h->ownerLink_ = *link;
  }

  h->settings_ = HubSettings{
      .publicUrl = url->base, .meshUrl = url->meshUrl, .cloudPublicKey = key->publicBase64};
  h->api_ = std::make_unique<DeviceApi>(*h->store_, *h->blobs_, clock, h->settings_);
  h->hosts_ =
      std::make_unique<http::HostAllowList>(http::HostAllowList::forService(opts.listen, ""));
  // The host of the public URL is added to those of the listen address, since behind a reverse
  // proxy requests may name the public one.
  h->hosts_->addHost(url->host);
  // Holds references into this object, so what it names must be set before this point and outlive
  // the parts. The members' order in the class sees to the latter: they are destroyed in reverse,
  // the server first, then the parts, then the context and what it refers to.
  h->context_ = std::make_unique<HubContext>(HubContext{.store = *h->store_,
                                                        .blobs = *h->blobs_,
                                                        .deviceApi = *h->api_,
                                                        .clock = clock,
                                                        .paths = h->paths_,
                                                        .url = h->url_,
                                                        .settings = h->settings_,
                                                        .key = h->key_,
                                                        .hosts = *h->hosts_});

  std::vector<http::Route> routes = deviceRoutes(*h->api_);
  routes.push_back({http::verb::get, "/healthz", [](Exchange& ex) {
                      http::ctrlText(ex, http::status::ok, "text/plain", "ok");
                    }});
  // The makers run in the order given, and a later one may depend on what an earlier one left
  // behind, as the machine list does on the tunnels. One failure ends the whole opening.
  for (const auto& make : parts) {
    auto part = make(*h->context_);
    if (!part) return std::unexpected(part.error());
    for (auto& r : (*part)->routes()) routes.push_back(std::move(r));
    h->parts_.push_back(std::move(*part));
  }
  http::Router router(
      std::move(routes),
      [](Exchange& ex) { http::ctrlErr(ex, http::status::not_found, "not found"); }, *h->hosts_);
  h->server_ =
      std::make_unique<http::Server>([router = std::move(router)](Exchange& ex) { router(ex); },
                                     http::ServerOptions{.maxConnections = kMaxHubConnections});
  return h;
}

Result<void> HubServer::listen() {
  // Kept apart from serve, so that a caller can learn the port, and see a bind error, before
  // serving begins.
  if (auto r = server_->listen(opts_.listen); !r) {
    return std::unexpected(r.error().wrap("listen on " + opts_.listen));
  }
  return {};
}

int HubServer::port() const { return server_->port(); }

int HubServer::openConnections() const { return server_->openConnections(); }

Result<void> HubServer::serve(std::stop_token stop) {
  // The parts run under their own stop, requested once the server is done,
  // so that nothing they serve goes away under a request still in progress.
  std::stop_source partsStop;
  // Its destructor fires on each way out: when a part fails to start, which stops those started
  // before it, and after the server's serve has returned, since a return value is made before
  // locals are destroyed.
  struct StopParts {
    std::stop_source& s;
    ~StopParts() { s.request_stop(); }
  } stopParts{partsStop};
  for (auto& p : parts_) {
    if (auto r = p->start(partsStop.get_token()); !r) return r;
  }
  std::string host, port;
  http::splitHostPort(opts_.listen, &host, &port);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  // Logs the port the server reports, because the one in the options may be 0.
  logf(kLogHub, "listening on {}:{} for {} (data folder {})", host, server_->port(), url_.base,
       paths_.dir);
  return server_->serve(stop);
}

}  // namespace vorby::hub
