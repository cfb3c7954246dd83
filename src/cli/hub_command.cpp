#include "cli/hub_command.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/display_safe.h"
#include "base/log.h"
#include "base/rfc3339.h"
#include "cli/flags.h"
#include "cli/tabwriter.h"
#include "hub/admin.h"
#include "hub/hub_parts.h"
#include "hub/hub_server.h"
#include "hub/sqlite_store.h"
#include "sys/clock.h"
#include "sys/fs.h"

namespace vorby::cli {

const char* const kHubUsage =
    R"(  vorby hub [--listen 127.0.0.1:8080] [--data ~/.vorby/hub] [--url https://hub.example.com]
      Run a hub that devices join with "vorby connect": it enrols them, keeps their
      synced sessions, and prints the owner's sign-up link until one is used.
      Plain http is only for a loopback --url; behind a reverse proxy that
      terminates TLS, give --url https://… and a loopback --listen.
  vorby hub user add NAME | code --user NAME [--ttl 1h] | token --user NAME
  vorby hub devices | remove DEVICE                          (each with [--data DIR])
      Administer the hub whose data folder this is, also while it runs: a user's
      sign-up link, a connection code, a personal access token, the device list,
      removing a device (its token stops working at once).
)";

namespace {

constexpr std::string_view kSubcommands = "user add, code, token, devices or remove";

std::string defaultDataDir(const Invocation& inv) {
  return inv.config.home.empty() ? std::string() : sys::joinPath(inv.config.home, ".vorby/hub");
}

// Parses flags that may come before, between and after the words.
std::optional<int> parseAll(FlagSet& fs, const std::vector<std::string>& args,
                            std::vector<std::string>& words) {
  std::vector<std::string> rest = args;
  while (true) {
    if (auto st = flagExitStatus(fs.parse(rest))) return st;
    if (fs.args().empty()) return std::nullopt;
    words.push_back(fs.args().front());
    rest.assign(fs.args().begin() + 1, fs.args().end());
  }
}

// An open hub's records for an administration command.
struct AdminSession {
  std::unique_ptr<hub::Store> store;
  std::unique_ptr<hub::BlobStore> blobs;
  std::optional<hub::Admin> admin;  // over the two above
};

Result<std::unique_ptr<AdminSession>> openAdmin(const std::string& dir) {
  if (dir.empty()) return fail("no data folder: give --data DIR");
  if (auto r = sys::checkPathText(dir); !r) return std::unexpected(r.error());
  hub::DataPaths paths = hub::dataPaths(dir);
  // Opening would make an empty hub in a mistyped folder: only a folder a hub
  // has run in is taken.
  if (::access(paths.database.c_str(), F_OK) != 0) {
    return fail("no hub in {}: start vorby hub --data {} --url … once first", dir, dir);
  }
  auto store = hub::openSqliteStore(paths.database);
  if (!store) return std::unexpected(store.error().wrap("open " + paths.database));
  auto url = (*store)->setting(std::string(hub::kUrlSetting));
  if (!url) return std::unexpected(url.error().wrap("read the hub's URL"));
  if (!*url) return fail("the hub in {} has no URL saved: start vorby hub --url … once first", dir);
  auto s = std::make_unique<AdminSession>(AdminSession{
      .store = std::move(*store),
      .blobs = std::make_unique<hub::BlobStore>(paths.transcripts, hub::kMaxTranscriptBytes),
      .admin = std::nullopt});
  s->admin.emplace(hub::Admin{
      .store = *s->store, .blobs = *s->blobs, .clock = sys::systemClock(), .publicUrl = **url});
  return s;
}

std::string lastSeen(int64_t unixSec) {
  if (unixSec <= 0) return "never";
  std::string t = formatRFC3339Millis(unixSec * 1000);
  // Seconds are as fine as a table needs.
  if (auto dot = t.find('.'); dot != std::string::npos) t = t.substr(0, dot) + "Z";
  return t;
}

Result<int> runAdmin(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("hub", inv.err);
  std::string dataDir, user, ttl;
  fs.stringFlag("data", &dataDir, defaultDataDir(inv), "the hub's data folder");
  fs.stringFlag("user", &user, "", "the user (code, token)");
  fs.stringFlag("ttl", &ttl, "1h", "how long a connection code works (code), e.g. 30m, 2h");
  fs.setUsage([&] { fs.err() << "Usage:\n" << kHubUsage << fs.defaults(); });
  std::vector<std::string> words;
  if (auto st = parseAll(fs, args, words)) return *st;
  if (words.empty()) return fail("no subcommand (want {})", kSubcommands);
  const std::string& sub = words.front();
  auto wantArgs = [&](size_t n, std::string_view form) -> std::optional<int> {
    if (words.size() == n) return std::nullopt;
    inv.err << "usage: vorby hub " << form << " [--data DIR]\n";
    return 2;
  };
  auto needUser = [&]() -> Result<void> {
    if (user.empty()) return fail("{}: give --user NAME", sub);
    return {};
  };

  if (sub == "user") {
    if (words.size() < 2 || words[1] != "add") {
      inv.err << "usage: vorby hub user add NAME [--data DIR]\n";
      return 2;
    }
    if (auto st = wantArgs(3, "user add NAME")) return *st;
    auto s = openAdmin(dataDir);
    if (!s) return std::unexpected(s.error());
    auto link = hub::addUser(*(*s)->admin, words[2]);
    if (!link) return std::unexpected(link.error());
    inv.out << "user " << words[2] << " added; their sign-up link (open it within 24 hours to "
            << "register a passkey; it works once):\n  " << *link << "\n";
    return 0;
  }
  if (sub == "code") {
    if (auto st = wantArgs(1, "code --user NAME [--ttl 1h]")) return *st;
    if (auto r = needUser(); !r) return std::unexpected(r.error());
    auto sec = hub::parseTtl(ttl);
    if (!sec) return std::unexpected(sec.error().wrap("--ttl"));
    auto s = openAdmin(dataDir);
    if (!s) return std::unexpected(s.error());
    auto code = hub::newCode(*(*s)->admin, user, *sec);
    if (!code) return std::unexpected(code.error());
    inv.out << "connection code for " << user << " (works once, for " << ttl << "):\n  " << *code
            << "\non the device, run: vorby connect " << (*s)->admin->publicUrl << "/" << *code
            << "\n";
    return 0;
  }
  if (sub == "token") {
    if (auto st = wantArgs(1, "token --user NAME")) return *st;
    if (auto r = needUser(); !r) return std::unexpected(r.error());
    auto s = openAdmin(dataDir);
    if (!s) return std::unexpected(s.error());
    auto token = hub::newAccessToken(*(*s)->admin, user);
    if (!token) return std::unexpected(token.error());
    inv.out << "access token for " << user
            << " (send it as \"Authorization: Bearer <token>\"; it is shown only now):\n  "
            << *token << "\n";
    return 0;
  }
  if (sub == "devices") {
    if (auto st = wantArgs(1, "devices")) return *st;
    auto s = openAdmin(dataDir);
    if (!s) return std::unexpected(s.error());
    auto rows = hub::listDevices(*(*s)->admin);
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) {
      inv.out << "no devices\n";
      return 0;
    }
    TabWriter tw;
    tw.write("ID\tNAME\tOWNER\tOVERLAY IP\tLAST SEEN\n");
    for (const auto& r : *rows) {
      tw.write(fmt::format("{}\t{}\t{}\t{}\t{}\n", displaySafe(r.device.id),
                           displaySafe(r.device.name), displaySafe(r.owner),
                           hub::overlayAddress(r.device.overlayHost),
                           lastSeen(r.device.lastSeenAt)));
    }
    inv.out << tw.flush();
    return 0;
  }
  if (sub == "remove") {
    if (auto st = wantArgs(2, "remove DEVICE")) return *st;
    auto s = openAdmin(dataDir);
    if (!s) return std::unexpected(s.error());
    if (auto r = hub::removeDevice(*(*s)->admin, words[1]); !r) return std::unexpected(r.error());
    inv.out << "device " << displaySafe(words[1])
            << " removed: its token no longer works and its synced sessions are gone\n";
    return 0;
  }
  return fail("unknown subcommand {} (want {})", quotedSafe(sub), kSubcommands);
}

Result<int> runServer(const std::vector<std::string>& args, const Invocation& inv) {
  FlagSet fs("hub", inv.err);
  hub::HubOptions opts;
  std::string tlsCert, tlsKey;
  fs.stringFlag("listen", &opts.listen, std::string(hub::kDefaultListen),
                "address to listen on, host:port");
  fs.stringFlag("data", &opts.dataDir, defaultDataDir(inv),
                "the data folder: database, key and synced transcripts");
  fs.stringFlag("url", &opts.url, "",
                "the public base URL people and devices use (saved; default: the saved one)");
  fs.stringFlag("tls-cert", &tlsCert, "", "PEM certificate chain, to serve https itself");
  fs.stringFlag("tls-key", &tlsKey, "", "PEM private key of --tls-cert");
  fs.setUsage([&] { fs.err() << "Usage:\n" << kHubUsage << fs.defaults(); });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (!fs.args().empty()) {
    return fail("unknown subcommand {} (want {})", quotedSafe(fs.args().front()), kSubcommands);
  }
  if (!tlsCert.empty() || !tlsKey.empty()) {
    return fail(
        "--tls-cert and --tls-key: serving TLS from the hub itself is not there yet; run it "
        "behind a reverse proxy that terminates TLS, with --url https://… and a loopback "
        "--listen");
  }
  if (opts.dataDir.empty()) return fail("no home folder to keep the data in: give --data DIR");

  auto h = hub::HubServer::open(opts, sys::systemClock(), hub::standardHubParts());
  if (!h) return std::unexpected(h.error());
  // A client that goes away must end a write, not the hub.
  ::signal(SIGPIPE, SIG_IGN);
  if (auto r = (*h)->listen(); !r) return std::unexpected(r.error());
  if (const auto& link = (*h)->ownerLink()) {
    inv.out << "The hub's owner has no passkey yet: open this sign-up link within 24 hours to "
               "register it (it works once):\n  "
            << *link << "\n"
            << std::flush;
  }
  auto served = (*h)->serve(inv.stop);
  if (served && (*h)->openConnections() > 0) {
    // Requests still running after the grace period would run on under the
    // static destructors of a normal exit; the hub ends here instead.
    logf(kLogHub, "shutdown: {} connection(s) still busy after the grace period; exiting",
         (*h)->openConnections());
    std::fflush(nullptr);
    std::_Exit(0);
  }
  if (!served) return std::unexpected(served.error());
  return 0;
}

}  // namespace

Result<int> runHub(const std::vector<std::string>& args, const Invocation& inv) {
  // The first word that is not a flag or a flag's value chooses a
  // subcommand; flags alone run the hub. Every flag of the hub takes a value.
  std::string word;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      if (i + 1 < args.size()) word = args[i + 1];
      break;
    }
    if (!a.starts_with('-') || a == "-") {
      word = a;
      break;
    }
    bool help = a == "-h" || a == "-help" || a == "--help" || a == "--h";
    if (!help && a.find('=') == std::string::npos) ++i;
  }
  if (word.empty()) return runServer(args, inv);
  for (std::string_view sub : {"user", "code", "token", "devices", "remove"}) {
    if (word == sub) return runAdmin(args, inv);
  }
  inv.err << "vorby hub: unknown subcommand " << quotedSafe(word) << " (want " << kSubcommands
          << ")\n\nUsage:\n"
          << kHubUsage;
  return 2;
}

}  // namespace vorby::cli
