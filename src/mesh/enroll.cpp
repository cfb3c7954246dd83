#include "mesh/enroll.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/display_safe.h"
#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "mesh/hub_api.h"
#include "mesh/hub_codec.h"
#include "mesh/hub_limits.h"
#include "mesh/mesh_url.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;

// The poll's pace, and how long this side waits for an approval on its own
// clock whatever the hub says about the link's lifetime.
constexpr int64_t kPollIntervalMs = 3000;
constexpr int64_t kPairWaitMs = 10 * 60 * 1000;
// Minutes printed when the hub gives no usable link lifetime.
constexpr int64_t kDefaultLinkMinutes = 10;
// A pairing link is printed whole up to this length (a link cut short is of
// no use), and a longer one is not opened.
constexpr size_t kLinkMaxChars = 2000;

// The values of an enrolment answer that this device could not use or save.
Result<void> checkConnectResp(const connectResp& c) {
  for (auto [key, value] :
       {std::pair{"device_id", &c.DeviceID}, {"name", &c.Name}, {"owner", &c.Owner}})
    if (auto r = checkLength(key, *value, kMaxHubName); !r) return r;
  for (auto [key, value] : {std::pair{"overlay_cidr", &c.OverlayCIDR},
                            {"cloud_public_key", &c.CloudPublicKey},
                            {"mesh_url", &c.MeshURL},
                            {"mesh_token", &c.MeshToken},
                            {"proxy_scheme", &c.ProxyScheme}})
    if (auto r = checkLength(key, *value, kMaxHubText); !r) return r;
  if (auto r = checkLength("proxy_ca", c.ProxyCA, kMaxProxyCA); !r) return r;
  if (auto r = checkOverlayIP("overlay_ip", c.OverlayIP); !r) return r;
  if (auto r = checkOverlayIP("cloud_overlay_ip", c.CloudOverlayIP); !r) return r;
  return checkProxyPort(c.ProxyPort);
}

// The text of a refusal: the "error" string of a JSON object, else the whole
// answer trimmed; made safe to print.
std::string rejectionText(std::string_view body) {
  json j = parseJsonLimited(body, "hub answer").value_or(json());
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end() && it->is_string()) {
      std::string e = it->get<std::string>();
      if (!e.empty()) return displaySafe(e);
    }
  }
  return displaySafe(trimSpace(body));
}

// A saved state that is there but cannot be read must not give way to a new
// identity: the user decides whether the device enrols anew.
Result<void> refuseUnreadable(const Result<State>& saved) {
  if (saved || saved.error().kind == ErrorKind::notFound) return {};
  // A folder refused says itself what to do.
  if (saved.error().kind == ErrorKind::conflict) return std::unexpected(saved.error());
  return fail("{} (this device's identity; repair or restore it, or move it away to enrol anew)",
              saved.error().message);
}

// A saved state with a private key, or a fresh key pair for the host.
Result<State> stateWithKeys(const EnrollEnv& env, const std::string& host) {
  auto saved = loadState(env.home, host);
  if (auto r = refuseUnreadable(saved); !r) return std::unexpected(r.error());
  if (saved && !saved->PrivateKey.empty()) return *saved;
  auto keys = newKeypair();
  if (!keys) return wrapErr(keys, "generate key");
  State s;
  s.PrivateKey = keys->first;
  s.PublicKey = keys->second;
  return s;
}

}  // namespace

Result<void> holdUntilStopped(std::stop_token stop, const State&) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [] { return false; });
  return {};
}

Result<connectResp> enroll(const EnrollEnv& env, std::stop_token stop, const std::string& scheme,
                           const std::string& host, const std::string& code,
                           const std::string& publicKey, const std::string& version) {
  auto res = hubapi::connect(
      env.hub, stop, {scheme, host},
      {.code = code, .hostname = env.hostname, .publicKey = publicKey, .version = version});
  if (!res) return failAs(ErrorKind::unavailable, "connect to {}: {}", host, res.error().message);
  if (res->status != 200)
    return fail("enrollment rejected ({}): {}", res->status, rejectionText(res->body));
  auto answer = hubapi::decodeAssignment(res->body);
  if (!answer) return wrapErr(answer, "bad enrollment response");
  if (answer->MeshURL.empty() || answer->MeshToken.empty())
    return fail("enrollment response missing mesh url/token");
  if (auto ok = checkConnectResp(*answer); !ok) return wrapErr(ok, "bad enrollment response");
  return answer;
}

Result<pairStartResp> pairStart(const EnrollEnv& env, std::stop_token stop,
                                const std::string& scheme, const std::string& host,
                                const std::string& publicKey, const std::string& version) {
  auto res = hubapi::pairStart(env.hub, stop, {scheme, host},
                               {.hostname = env.hostname,
                                .machineID = machineID(env.home),
                                .publicKey = publicKey,
                                .version = version});
  if (!res)
    return failAs(ErrorKind::unavailable, "{}",
                  say(env.lang, "start pairing at {}: {}", "发起配对失败({}): {}", host,
                      displaySafe(res.error().message)));
  if (res->status != 200)
    return fail("{}", say(env.lang, "pairing refused ({}): {}", "发起配对被拒({}): {}", res->status,
                          displaySafe(trimSpace(res->body))));
  auto answer = hubapi::decodePairStart(res->body);
  if (!answer)
    return wrapErr(answer, pick(env.lang, "unreadable pairing answer", "配对返回无法解析"));
  if (answer->PairID.empty() || answer->LinkURL.empty() || answer->PollToken.empty())
    return fail("{}", pick(env.lang, "pairing answer lacks pairId/linkUrl/pollToken",
                           "配对返回缺少 pairId/linkUrl/pollToken"));
  return answer;
}

Result<pairPollResp> pairPollOnce(const EnrollEnv& env, std::stop_token stop,
                                  const std::string& pollURL, const std::string& pollToken) {
  auto res = hubapi::pairPoll(env.hub, stop, pollURL, pollToken);
  if (!res)
    return failAs(ErrorKind::unavailable, "{}",
                  say(env.lang, "poll the pairing: {}", "轮询配对失败: {}",
                      displaySafe(res.error().message)));
  if (res->status != 200)
    return fail("{}", say(env.lang, "pairing poll refused ({}): {}", "轮询配对被拒({}): {}",
                          res->status, displaySafe(trimSpace(res->body))));
  auto answer = hubapi::decodePairPoll(res->body);
  if (!answer) return wrapErr(answer, pick(env.lang, "unreadable poll answer", "轮询返回无法解析"));
  return answer;
}

Result<connectResp> pairPoll(const EnrollEnv& env, std::stop_token stop, const std::string& scheme,
                             const std::string& host, const std::string& pairID,
                             const std::string& pollToken) {
  const std::string pollURL = hubapi::pairPollURL({scheme, host}, pairID);
  const int64_t deadline = env.clock.monotonicMillis() + kPairWaitMs;
  // Ticks fall on a fixed grid from the start; a poll slower than the pace
  // loses the ticks it overran instead of being followed by a burst.
  int64_t nextTick = env.clock.monotonicMillis() + kPollIntervalMs;
  for (;;) {
    auto poll = pairPollOnce(env, stop, pollURL, pollToken);
    // A poll cut short by the stop is the stop, whatever the transport said.
    if (!poll && stop.stop_requested()) return fail("{}", kContextCanceled);
    if (!poll) return std::unexpected(poll.error());
    const std::string& status = poll->Status;
    if (status == "denied")
      return fail("{}", pick(env.lang, "pairing denied (“Deny” was chosen on the web page)",
                             "配对被拒绝(网页端点了「拒绝」)"));
    if (status == "approved") {
      if (poll->Resp.MeshURL.empty() || poll->Resp.MeshToken.empty())
        return fail("{}", pick(env.lang, "pairing approved but the answer lacks mesh url/token",
                               "配对已批准但返回缺少 mesh url/token"));
      if (auto ok = checkConnectResp(poll->Resp); !ok)
        return wrapErr(ok, pick(env.lang, "pairing approved but its answer is out of range",
                                "配对已批准但返回有误"));
      env.out << pick(env.lang, "✓ approved, connecting…\n", "✓ 已批准,正在接入…\n") << std::flush;
      return poll->Resp;
    }
    if (status == "expired")
      return fail("{}",
                  pick(env.lang, "pairing expired before it was approved; run the command again",
                       "配对已过期(超时未批准),请重新运行命令"));
    if (status != "pending")
      return fail("{}", say(env.lang, "pairing answered an unknown status: {}",
                            "配对返回了未知状态: {}", quotedSafe(status)));

    int64_t now = env.clock.monotonicMillis();
    if (now > deadline)
      return fail("{}", pick(env.lang, "pairing timed out (not approved within 10 minutes)",
                             "配对超时(本地等待已超过 10 分钟未获批准)"));
    if (stop.stop_requested()) return fail("{}", kContextCanceled);
    if (nextTick > now && !env.clock.sleepFor(stop, std::chrono::milliseconds(nextTick - now)))
      return fail("{}", kContextCanceled);
    now = env.clock.monotonicMillis();
    while (nextTick <= now) nextTick += kPollIntervalMs;
  }
}

Result<void> applyEnroll(const EnrollEnv& env, State& state, const connectResp& answer) {
  // Checked before anything is kept: the tunnel URL carries the mesh token.
  if (auto ok = checkMeshURL(answer.MeshURL, state.Host); !ok) return ok;
  static_cast<HubAssignment&>(state) = answer;
  state.KeepaliveSec = clampHubSeconds(answer.KeepaliveSec);
  // The hub holds the device from here on; a device it cannot save is one the
  // user has to remove there, so the error says which.
  if (auto saved = saveState(env.home, state); !saved)
    return fail(
        "save state: {} (the hub {} enrolled this device as {}, which is not saved here: "
        "remove that device at the hub)",
        saved.error().message, displaySafe(state.Host), quotedSafe(state.DeviceID));
  logf(kLogMain, "enrolled as {} (device {}) overlay {} on {}", quotedSafe(state.Name),
       displaySafe(state.DeviceID), displaySafe(state.OverlayIP), displaySafe(state.Host));
  return {};
}

Result<void> applyEnrollAndHold(const EnrollEnv& env, std::stop_token stop, State& state,
                                const connectResp& answer) {
  if (auto ok = applyEnroll(env, state, answer); !ok) return ok;
  env.out << fmt::format(
                 "✓ connected to {} — device {}, overlay IP {}\n"
                 "  holding mesh tunnel (Ctrl-C to stop)\n",
                 displaySafe(state.Host), quotedSafe(state.Name), displaySafe(state.OverlayIP))
          << std::flush;
  return env.runTunnel(stop, state);
}

Result<State> ensurePaired(const EnrollEnv& env, std::stop_token stop, const std::string& scheme,
                           const std::string& host, const std::string& version) {
  if (auto ok = checkHubScheme(scheme, host); !ok) return std::unexpected(ok.error());
  auto saved = loadState(env.home, host);
  if (auto r = refuseUnreadable(saved); !r) return std::unexpected(r.error());
  if (saved && !saved->PrivateKey.empty() && !saved->DeviceID.empty() && !saved->MeshURL.empty() &&
      !saved->MeshToken.empty()) {
    if (auto ok = checkMeshURL(saved->MeshURL, host); !ok) {
      return fail(
          "saved identity for {} ({}): {}; enrol again with a connection code "
          "(vorby connect {}/<code>)",
          host, statePath(env.home, host).value_or("~/.vorby"), ok.error().message, host);
    }
    saved->Host = host;
    saved->Scheme = scheme;
    logf(kLogMain, "{}",
         say(env.lang, "reusing the saved identity (device {}) for {}, no pairing",
             "复用已保存身份(device {})对接 {},跳过配对", displaySafe(saved->DeviceID),
             displaySafe(host)));
    return *saved;
  }
  auto state = stateWithKeys(env, host);
  if (!state) return state;
  state->Host = host;
  state->Scheme = scheme;

  auto start = pairStart(env, stop, scheme, host, state->PublicKey, version);
  if (!start) return std::unexpected(start.error());
  env.out
      << say(env.lang,
             "\n  Open this link in a browser, sign in and approve this device:\n\n      {}\n\n",
             "\n  在浏览器里打开以下链接,登录后批准绑定本设备:\n\n      {}\n\n",
             displaySafe(start->LinkURL, kLinkMaxChars))
      << std::flush;
  if (auto why = pairingLinkRefusal(env.lang, start->LinkURL, host)) {
    env.out << say(env.lang,
                   "  The link was not opened in a browser: {}. Open it yourself only if you "
                   "trust it.\n\n",
                   "  未自动在浏览器中打开该链接:{}。确认可信后再自行打开。\n\n", *why)
            << std::flush;
  } else {
    openBrowser(env.runner, start->LinkURL);
  }
  int64_t minutes = clampHubSeconds(start->ExpiresInSec) / 60;
  if (minutes <= 0) minutes = kDefaultLinkMinutes;
  env.out << say(env.lang,
                 "  Waiting for approval on the web page… (the link is valid for {} minutes; "
                 "Ctrl-C cancels)\n",
                 "  等待网页端批准…(链接 {} 分钟内有效,Ctrl-C 取消)\n", minutes)
          << std::flush;

  auto answer = pairPoll(env, stop, scheme, host, start->PairID, start->PollToken);
  if (!answer) return std::unexpected(answer.error());
  if (auto ok = applyEnroll(env, *state, *answer); !ok) return std::unexpected(ok.error());
  return state;
}

Result<void> connectWithCode(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                             const std::string& version) {
  auto t = parseTarget(target);
  if (!t) return std::unexpected(t.error());
  if (auto ok = checkHubScheme(t->scheme, t->host); !ok) return ok;
  auto state = stateWithKeys(env, t->host);
  if (!state) return std::unexpected(state.error());
  state->Host = t->host;
  state->Scheme = t->scheme;
  auto answer = enroll(env, stop, t->scheme, t->host, t->code, state->PublicKey, version);
  if (!answer) return std::unexpected(answer.error());
  return applyEnrollAndHold(env, stop, *state, *answer);
}

Result<void> connectNoCode(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                           const std::string& version) {
  HubHost h = parseHost(target);
  auto state = ensurePaired(env, stop, h.scheme, h.host, version);
  if (!state) return std::unexpected(state.error());
  env.out << say(env.lang,
                 "✓ connected — device {}, overlay IP {}\n  holding mesh tunnel (Ctrl-C to stop)\n",
                 "✓ 已接入 — device {}, overlay IP {}\n  holding mesh tunnel (Ctrl-C to stop)\n",
                 quotedSafe(state->Name), displaySafe(state->OverlayIP))
          << std::flush;
  return env.runTunnel(stop, *state);
}

Result<void> Connect(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                     const std::string& version) {
  if (hasCode(target)) return connectWithCode(env, stop, target, version);
  return connectNoCode(env, stop, target, version);
}

Result<void> Pair(const EnrollEnv& env, std::stop_token stop, std::string_view target,
                  const std::string& version) {
  Result<State> state;
  if (hasCode(target)) {
    auto t = parseTarget(target);
    if (!t) return std::unexpected(t.error());
    state = stateWithKeys(env, t->host);
    if (!state) return std::unexpected(state.error());
    state->Host = t->host;
    state->Scheme = t->scheme;
    auto answer = enroll(env, stop, t->scheme, t->host, t->code, state->PublicKey, version);
    if (!answer) return std::unexpected(answer.error());
    if (auto ok = applyEnroll(env, *state, *answer); !ok) return ok;
  } else {
    HubHost h = parseHost(target);
    state = ensurePaired(env, stop, h.scheme, h.host, version);
  }
  if (!state) return std::unexpected(state.error());
  env.out << say(env.lang, "✓ paired — device {}, overlay IP {}\n",
                 "✓ 已绑定 — device {}, overlay IP {}\n", quotedSafe(state->Name),
                 displaySafe(state->OverlayIP))
          << std::flush;
  return {};
}

namespace {

// The host name of an authority ("host:port", "[v6]:port", a bare "v6"),
// lower-cased, an IPv6 address without its brackets.
std::string authorityName(std::string_view authority) {
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    return toLowerASCII(
        authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (auto colon = authority.find(':');
      colon != std::string_view::npos && authority.find(':', colon + 1) == std::string_view::npos)
    authority = authority.substr(0, colon);
  return toLowerASCII(authority);
}

}  // namespace

std::optional<std::string> pairingLinkRefusal(Lang lang, std::string_view link,
                                              std::string_view hubHost) {
  if (runeCount(link) > kLinkMaxChars) return std::string(pick(lang, "it is too long", "链接过长"));
  for (size_t i = 0, len = 0; i < link.size(); i += len) {
    char32_t r = decodeRune(link, i, &len);
    if (r == ' ' || isDisplayControl(r) || r == '\\' || isUnicodeSpace(r) || r == kReplacementChar)
      return std::string(
          pick(lang, "it holds spaces or control characters", "链接含空白或控制字符"));
  }
  auto sep = link.find("://");
  std::string scheme = toLowerASCII(link.substr(0, sep == std::string_view::npos ? 0 : sep));
  const bool loopback = isLoopback(hubHost);
  if (scheme != "https" && !(scheme == "http" && loopback))
    return std::string(
        loopback ? pick(lang, "it is not an http or https link", "不是 http 或 https 链接")
                 : pick(lang, "it is not an https link", "不是 https 链接"));
  std::string_view rest = link.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos || authority.empty() ||
      authorityName(authority) != authorityName(hubHost))
    return say(lang, "it leads to another host than the hub {}", "链接指向的不是配对的 hub {}",
               displaySafe(hubHost));
  return std::nullopt;
}

void openBrowser(sys::ProcessRunner& runner, const std::string& url) {
  // No deadline and no stop token: xdg-open may wait for the browser it
  // started, and ending it would close the page the user is about to approve.
  // Its own process group keeps Ctrl-C in our terminal away from the browser.
  sys::ProcessRequest req;
  req.argv = {"xdg-open", url};
  req.capture = sys::Capture::kNone;
  try {
    std::thread([&runner, req = std::move(req)] { (void)runner.run(req); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the printed link is enough.
  }
}

}  // namespace vorby::mesh
