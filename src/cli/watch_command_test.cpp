#include "cli/watch_command.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "base/log.h"

namespace vorby::cli {
namespace {

TEST(EventStreamDecoder, UndoesChunkingWhereverTheBytesAreCut) {
  std::string events = "data: {\"a\":1}\n\n: ping\n\ndata: {\"b\":\n";
  std::string more = "data: 2}\n\n";
  auto chunk = [](const std::string& s) { return fmt::format("{:x}\r\n{}\r\n", s.size(), s); };
  std::string wire = chunk(events) + chunk(more) + "0\r\n\r\n";
  for (size_t cut = 1; cut < wire.size(); cut += 7) {
    EventStreamDecoder d(true);
    std::vector<std::string> got;
    for (size_t at = 0; at < wire.size(); at += cut)
      for (auto& e : d.feed(std::string_view(wire).substr(at, cut))) got.push_back(e);
    EXPECT_FALSE(d.failed()) << cut;
    // Two data lines of one event are joined by a newline, as EventSource does.
    EXPECT_EQ(got, (std::vector<std::string>{"{\"a\":1}", "{\"b\":\n2}"})) << cut;
  }
  EventStreamDecoder plain(false);
  EXPECT_EQ(plain.feed("data: x\n\ndata: y"), std::vector<std::string>{"x"});
  EventStreamDecoder bad(true);
  bad.feed("zz\r\ndata: x\n\n\r\n");
  EXPECT_TRUE(bad.failed());
}

TEST(FormatWatchEvent, LinesAPersonReads) {
  const std::string menu =
      R"({"session_id":"3f2a9c1e-1111","title":"Release notes","cwd":"/home/me/app",)"
      R"("tmux":"cc-3f2a9c1e","state":"select","pane":{"kind":"select",)"
      R"("title":"Do you want to proceed?","options":[{"num":"1","label":"Yes","cur":true},)"
      R"({"num":"2","label":"No","cur":false}],"actions":[{"label":"x","keys":["Escape"]}],)"
      R"("context":[{"lines":["Bash command"]},{"lines":["rm -rf build","\u001b[2Jmake"],"boxed":true}]}})";
  struct Case {
    const char* name;
    std::string event;
    Lang lang;
    std::string want;
  } cases[] = {
      {"a menu", menu, Lang::en,
       "12:00:01  cc-3f2a9c1e  waiting for you  Release notes  ~/app\n"
       "          Do you want to proceed?\n"
       "          Bash command\n"
       "          │ rm -rf build\n"
       "          │ \\x1b[2Jmake\n"
       "          1. Yes · 2. No\n"},
      {"your turn, in Chinese",
       R"({"session_id":"s","cwd":"/srv/x","tmux":"work","state":"awaiting_input"})", Lang::zh,
       "12:00:01  work  轮到你  /srv/x\n"},
      {"gone, with a hostile title",
       R"({"session_id":"s","title":"a\u001b]0;pwned\u0007b","cwd":"/home/me","tmux":"cc-1","state":"closed"})",
       Lang::en, "12:00:01  cc-1  gone  a\\x1b]0;pwned\\x07b  ~\n"},
      {"not JSON", "{oops", Lang::en, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatWatchEvent(c.event, c.lang, "/home/me", "12:00:01"), c.want) << c.name;
}

// A port nothing listens on: one that was bound and let go.
int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(RunWatch, SaysHowToStartAServiceWhenNoneRuns) {
  int port = unusedPort();
  struct Case {
    Lang lang;
    std::string want;
  } cases[] = {
      {Lang::en, fmt::format("watch: no vorby service answers on 127.0.0.1:{}: start one with "
                             "`vorby serve` (or name its port with --port)\n",
                             port)},
      {Lang::zh, fmt::format("watch: 127.0.0.1:{} 上没有 vorby 服务在运行:先用 `vorby serve` "
                             "启动一个(或用 --port 指定它的端口)\n",
                             port)},
  };
  for (const auto& c : cases) {
    sys::Config config;
    config.lang = c.lang;
    std::istringstream in;
    std::ostringstream out, err;
    std::string logs;
    {
      LogCapture cap([&](std::string_view l) { logs.append(l); });
      EXPECT_EQ(dispatch({"watch", "--port", std::to_string(port)}, config, {}, in, out, err), 1);
    }
    EXPECT_TRUE(logs.ends_with(" vorby: " + c.want)) << logs;
    EXPECT_EQ(out.str(), "");
  }
  std::istringstream in;
  std::ostringstream out, err;
  EXPECT_EQ(dispatch({"watch", "extra"}, sys::Config{}, {}, in, out, err), 2);
  EXPECT_EQ(err.str(), "watch: takes no arguments\n");
}

}  // namespace
}  // namespace vorby::cli
