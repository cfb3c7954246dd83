// The device configuration text (key=value lines) as the UAPI parser reads
// it: any bytes. A text that parses applies to a machine without fail when
// the bind takes every endpoint; one that does not says which line and key,
// never a value; and the same text with CRLF line ends reads the same.
#include <sodium.h>

#include <charconv>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "wireguard/uapi.h"

namespace {

namespace wg = vorby::mesh::wg;

class AnyEndpointBind : public wg::Bind {
 public:
  size_t batchSize() const override { return 1; }
  vorby::Result<void> close() override { return {}; }
  vorby::Result<wg::ReceiveFn> open(uint16_t) override { return vorby::fail("no receiving here"); }
  vorby::Result<wg::Endpoint> parseEndpoint(std::string_view text) override {
    return wg::Endpoint{std::string(text), {text.begin(), text.end()}};
  }
  vorby::Result<void> send(std::span<const std::span<const uint8_t>>,
                           const wg::Endpoint&) override {
    return {};
  }
  vorby::Result<void> setMark(uint32_t) override { return {}; }
};

class ZeroRandom : public wg::Random {
 public:
  void fill(std::span<uint8_t> out) override { sodium_memzero(out.data(), out.size()); }
};

std::string withCrlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The line of the text numbered `n` (from 1), less a CR at its end.
std::string_view lineOf(std::string_view text, size_t n) {
  for (; n > 1 && !text.empty(); --n) {
    const size_t nl = text.find('\n');
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// An error is "wg config: line N: " and what is wrong with line N: it has no
// '=', or its key is unknown or its value invalid, the key named and the value
// never (a value can be a secret).
bool namesTheLineAndKeyOnly(std::string_view text, std::string_view message) {
  constexpr std::string_view prefix = "wg config: line ";
  if (!message.starts_with(prefix)) return false;
  message.remove_prefix(prefix.size());
  size_t n = 0;
  auto [end, ec] = std::from_chars(message.data(), message.data() + message.size(), n);
  if (ec != std::errc() || n == 0) return false;
  message.remove_prefix(size_t(end - message.data()));
  if (!message.starts_with(": ")) return false;
  message.remove_prefix(2);
  const std::string_view line = lineOf(text, n);
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return message == "no '='";
  const std::string_view key = line.substr(0, eq);
  return message == "invalid " + std::string(key) || message == "unknown key " + std::string(key);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vorby::fuzz::asText(data, size);
  auto config = wg::parseConfig(text);
  if (text.find('\r') == std::string_view::npos) {
    auto crlf = wg::parseConfig(withCrlf(text));
    FUZZ_CHECK(bool(crlf) == bool(config), "CRLF line ends read the same");
    if (config)
      FUZZ_CHECK(crlf->peers.size() == config->peers.size(), "CRLF line ends read the same");
    if (!config)
      FUZZ_CHECK(crlf.error().message == config.error().message, "CRLF line ends fail the same");
  }
  if (!config) {
    FUZZ_CHECK(namesTheLineAndKeyOnly(text, config.error().message),
               "an error names its line and key, never a value");
    return 0;
  }
  ZeroRandom random;
  wg::Machine machine(random, wg::Time{}, std::chrono::system_clock::time_point{});
  AnyEndpointBind bind;
  wg::Output out;
  auto applied = wg::applyConfig(machine, *config, wg::Time{}, bind, out);
  FUZZ_CHECK(bool(applied), "a parsed text applies when every endpoint parses");
  for (const auto& peer : config->peers) {
    if (machine.publicKey() == peer.publicKey) {
      FUZZ_CHECK(!machine.hasPeer(peer.publicKey), "our own key is never a peer");
    }
  }
  return 0;
}
