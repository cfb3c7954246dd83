#include "cli/watch_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <ostream>
#include <stop_token>

#include "base/display_safe.h"
#include "base/json_text.h"
#include "base/text.h"
#include "cli/flags.h"
#include "cli/session_list.h"
#include "sys/fs.h"

namespace vorby::cli {
namespace {

// A response header larger than this is no answer of our service.
constexpr size_t kMaxHeader = 64 << 10;
// One event is a session's menu at most; anything far larger is not one.
constexpr size_t kMaxEvent = 4 << 20;

std::string_view stateLabel(std::string_view state, Lang lang) {
  if (state == "working") return pick(lang, "working", "工作中");
  if (state == "select") return pick(lang, "waiting for you", "等你选择");
  if (state == "awaiting_input") return pick(lang, "your turn", "轮到你");
  if (state == "error") return pick(lang, "error", "出错");
  if (state == "closed") return pick(lang, "gone", "已结束");
  return state;
}

std::string str(const ojson& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The local time now as HH:MM:SS.
std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

// A connected socket to the service on loopback, or the error to print.
Result<int> dialService(const std::string& port, Lang lang) {
  int64_t p = 0;
  if (!parseInt64(port, &p) || p <= 0 || p > 65535)
    return failAs(ErrorKind::invalid, "{}",
                  say(lang, "bad port {}", "端口 {} 无效", goQuote(port)));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("socket: {}", sys::errnoText(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(p));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ECONNREFUSED)
      return failAs(ErrorKind::unavailable, "{}",
                    say(lang,
                        "no vorby service answers on 127.0.0.1:{}: start one with `vorby serve` "
                        "(or name its port with --port)",
                        "127.0.0.1:{} 上没有 vorby 服务在运行:先用 `vorby serve` 启动一个"
                        "(或用 --port 指定它的端口)",
                        port));
    return fail("connect 127.0.0.1:{}: {}", port, sys::errnoText(e));
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> EventStreamDecoder::feed(std::string_view bytes) {
  if (failed_ || ended_) return {};
  if (!chunked_) return events(bytes);
  raw_.append(bytes);
  std::string body;
  size_t at = 0;
  while (at < raw_.size()) {
    if (left_ > 0) {
      size_t n = std::min<size_t>(size_t(left_), raw_.size() - at);
      body.append(raw_, at, n);
      at += n;
      left_ -= int64_t(n);
      if (left_ == 0) left_ = -1;
      continue;
    }
    size_t eol = raw_.find("\r\n", at);
    if (eol == std::string::npos) {
      if (raw_.size() - at > 64) failed_ = true;
      break;
    }
    if (left_ < 0) {  // the CRLF after a chunk's data
      if (eol != at) failed_ = true;
      at = eol + 2;
      left_ = 0;
      if (failed_) break;
      continue;
    }
    std::string_view line(raw_.data() + at, eol - at);
    line = line.substr(0, line.find(';'));  // chunk extensions
    int64_t size = 0;
    bool ok = !line.empty() && line.size() <= 8;
    for (char c : line) {
      int v = std::isxdigit(static_cast<unsigned char>(c))
                  ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10)
                  : -1;
      if (v < 0) ok = false;
      size = size * 16 + v;
    }
    if (!ok || size == 0) {  // a bad size, or the last chunk: the stream is over
      failed_ = !ok;
      ended_ = ok;
      raw_.clear();
      at = 0;
      break;
    }
    left_ = size;
    at = eol + 2;
  }
  raw_.erase(0, at);
  return events(body);
}

std::vector<std::string> EventStreamDecoder::events(std::string_view body) {
  text_.append(body);
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = text_.find("\n\n", start);
    if (end == std::string::npos) break;
    std::string data;
    for (std::string_view line : split(std::string_view(text_).substr(start, end - start), "\n")) {
      if (!line.starts_with("data:")) continue;
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!data.empty()) data.push_back('\n');
      data.append(line);
    }
    if (!data.empty()) out.push_back(std::move(data));
    start = end + 2;
  }
  text_.erase(0, start);
  if (text_.size() > kMaxEvent) failed_ = true;
  return out;
}

std::string formatWatchEvent(std::string_view event, Lang lang, const std::string& home,
                             std::string_view time) {
  auto j = ojson::parse(event, nullptr, false);
  if (!j.is_object()) return "";
  std::string out = fmt::format("{}  {}  {}", time, displaySafe(str(j, "tmux")),
                                stateLabel(displaySafe(str(j, "state")), lang));
  if (std::string title = str(j, "title"); !title.empty()) out += "  " + displaySafe(title);
  if (std::string cwd = str(j, "cwd"); !cwd.empty())
    out += "  " + displaySafe(collapseHome(cwd, home), kDisplayPathMaxChars);
  out += "\n";
  auto pane = j.find("pane");
  if (pane == j.end() || !pane->is_object()) return out;
  const std::string indent(time.size() + 2, ' ');
  if (std::string q = str(*pane, "title"); !q.empty()) out += indent + displaySafe(q) + "\n";
  if (auto ctx = pane->find("context"); ctx != pane->end() && ctx->is_array()) {
    for (const auto& run : *ctx) {
      if (!run.is_object()) continue;
      auto lines = run.find("lines");
      if (lines == run.end() || !lines->is_array()) continue;
      // A box (the command, the diff) is ruled off as on the screen; a long
      // one is shown by its start, the session has the rest.
      const bool boxed = run.value("boxed", false);
      size_t shown = 0;
      for (const auto& l : *lines) {
        if (!l.is_string()) continue;
        std::string text(boxed ? l.get<std::string>() : trimSpace(l.get<std::string>()));
        if (!boxed && text.empty()) continue;
        if (++shown > 12) {
          out += indent + (boxed ? "│ …\n" : "…\n");
          break;
        }
        out += indent + (boxed ? "│ " : "") + displaySafe(text) + "\n";
      }
    }
  }
  if (auto opts = pane->find("options"); opts != pane->end() && opts->is_array()) {
    std::string line;
    for (const auto& o : *opts) {
      if (!o.is_object()) continue;
      if (!line.empty()) line += " · ";
      line += displaySafe(str(o, "num")) + ". " + displaySafe(str(o, "label"), 80);
    }
    if (!line.empty()) out += indent + line + "\n";
  }
  return out;
}

Result<int> runWatch(const std::vector<std::string>& args, const Invocation& inv) {
  const Lang lang = inv.config.lang;
  FlagSet fs("watch", inv.err);
  bool asJson = false;
  std::string port;
  fs.boolFlag("json", &asJson, false,
              std::string(pick(lang, "one JSON object per line, for scripts",
                               "每行一个 JSON 对象,供脚本使用")));
  fs.stringFlag("port", &port, inv.config.port,
                std::string(pick(lang, "port of the local service (env VORBY_PORT)",
                                 "本机服务的端口 (环境变量 VORBY_PORT)")));
  fs.setUsage([&] { fs.err() << "Usage: vorby watch [--json] [--port 7699]\n" << fs.defaults(); });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (!fs.args().empty()) {
    inv.err << say(lang, "watch: takes no arguments\n", "watch: 不接受参数\n");
    return 2;
  }
  auto fd = dialService(port, lang);
  if (!fd) return std::unexpected(fd.error());
  sys::OpenFile sock(*fd);
  // Ctrl-C ends the read that waits for the next event.
  std::stop_callback onStop(inv.stop, [fd = *fd] { ::shutdown(fd, SHUT_RDWR); });
  std::string request = fmt::format(
      "GET /sse/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: text/event-stream\r\n"
      "User-Agent: vorby/{}\r\n\r\n",
      port, kVersion);
  if (!sendAll(*fd, request)) return fail("send: {}", sys::errnoText(errno));

  std::string head;
  std::optional<EventStreamDecoder> decoder;
  char buf[16384];
  while (!inv.stop.stop_requested()) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(buf, size_t(n));
    if (!decoder) {
      head.append(got);
      size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head.size() > kMaxHeader) return fail("the service's answer is not HTTP");
        continue;
      }
      std::string_view status(head);
      status = status.substr(0, status.find("\r\n"));
      if (!status.starts_with("HTTP/1.1 200")) {
        std::string body = head.substr(end + 4);
        return fail("{}", say(lang, "the service answered {}: {}", "服务回答 {}: {}",
                              displaySafe(status.substr(std::min<size_t>(9, status.size()))),
                              displaySafe(trimSpace(body))));
      }
      decoder.emplace(toLowerASCII(head.substr(0, end)).find("transfer-encoding: chunked") !=
                      std::string::npos);
      got = std::string_view(head).substr(end + 4);
    }
    for (const auto& e : decoder->feed(got)) {
      if (asJson) {
        inv.out << e << "\n";
      } else {
        inv.out << formatWatchEvent(e, lang, inv.config.home, clockNow());
      }
    }
    inv.out.flush();
    if (decoder->failed()) return fail("the service's event stream is garbled");
    if (!head.empty() && decoder) head.clear();
  }
  if (inv.stop.stop_requested()) return 0;
  return fail("{}", say(lang, "the service on 127.0.0.1:{} ended the stream",
                        "127.0.0.1:{} 上的服务结束了事件流", port));
}

}  // namespace vorby::cli
