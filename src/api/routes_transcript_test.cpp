#include "api/routes_transcript.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/testing/test_services.h"
#include "claude/claude_paths.h"
#include "http/answer.h"
#include "http/router.h"
#include "http/testing/http_test_client.h"
#include "sys/testing/eventually.h"

namespace vorby::api {
namespace {

using namespace std::chrono_literals;
using http::testing::request;
using http::testing::TestServer;
using nlohmann::json;

// Creates missing parent directories and replaces old content, so a test can rewrite the same
// transcript for each case.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
void appendFile(const std::string& path, const std::string& data) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next request is sent.
  std::ofstream(path, std::ios::binary | std::ios::app) << data;
}

// One complete user line with its newline, so its size() is also the cursor distance it covers.
// The text goes in unescaped and must be valid inside a JSON string.
std::string userLine(const std::string& text, const std::string& uuid = "") {
  return R"({"type":"user",)" + (uuid.empty() ? "" : R"("uuid":")" + uuid + "\",") +
         R"("timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":")" + text +
         "\"}}\n";
}

// A private Claude root with a projects directory, and a server with the
// transcript routes (plus a fast-paced stream for the live-follow tests).
class TranscriptRoutes : public ::testing::Test {
 protected:
  // The services are given no directory, so the environment has to point at the private root
  // before they are made.
  TranscriptRoutes() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-routes-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's writable buffer.
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("VORBY_CLAUDE_DIR", (root_ + "/.claude/projects").c_str(), 1);
    svc_ = std::make_unique<testing::TestServices>();
    // The real route table, and a fast-paced stream beside it.
    Handler routes = svc_->handler();
    server_ = std::make_unique<TestServer>([this, routes](Exchange& ex) {
      if (ex.req().target().starts_with("/fast/stream")) {
        // The path is built from the sid without looking the session up. At 50 ms a tick and 4
        // ticks a ping, silence shows after about 200 ms instead of 15 seconds.
        streamTranscript(ex, transcript(ex.query("sid")), StreamPace{50ms, 4});
        // Counted after streamTranscript returns, which lets a test see that the serving thread
        // was released.
        streamsEnded_++;
        return;
      }
      routes(ex);
    });
  }
  ~TranscriptRoutes() override {
    // The server goes first, so no handler is still reading files or using the fixture when the
    // directory is removed.
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string transcript(const std::string& sid) {
    return root_ + "/.claude/projects/-w/" + sid + ".jsonl";
  }
  http::testing::RawResponse get(const std::string& target) {
    return request(server_->port(), "GET", target);
  }
  json getJSON(const std::string& target, int status = 200) {
    auto r = get(target);
    EXPECT_EQ(r.status, status) << target << " " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
    return json::parse(r.body, nullptr, false);
  }

  std::string root_;
  std::unique_ptr<testing::TestServices> svc_;
  std::unique_ptr<TestServer> server_;
  // Atomic because server threads add to it while the test thread polls it.
  std::atomic<int> streamsEnded_{0};
};

TEST_F(TranscriptRoutes, Info) {
  EXPECT_EQ(getJSON("/info?sid=nope", 404), json({{"error", "session not found"}}));
  // A sid with path parts gets the same answer as an unknown one, so the reply does not tell the
  // two apart.
  EXPECT_EQ(getJSON("/info?sid=../x", 404), json({{"error", "session not found"}}));
  // The file exists and holds a valid line but no message, which separates "empty session" from
  // "session not found".
  writeFile(transcript("titles"), R"({"type":"ai-title","aiTitle":"t"})"
                                  "\n");
  EXPECT_EQ(getJSON("/info?sid=titles", 404), json({{"error", "empty session"}}));
  writeFile(
      transcript("s"),
      userLine("hi") +
          R"({"type":"assistant","cwd":"/w","timestamp":"2026-03-01T10:00:05Z","message":{"role":"assistant","model":"claude-haiku-4","content":"yo","usage":{"input_tokens":5,"output_tokens":2}}})"
          "\n");
  // Compared as raw text, because parsed JSON would hide a change in key order. Two messages but
  // one turn: the user line and its answer count together.
  auto r = get("/info?sid=s");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            R"({"model":"haiku","ctxTokens":5,"ctxLimit":200000,"inTokens":5,"outTokens":2,)"
            R"("cacheTokens":0,"turns":1,"msgCount":2,"cwd":"/w","lastTs":"2026-03-01T10:00:05Z"})"
            "\n");
}

// Covers both ways to read a transcript: backwards in windows with `before`, and forwards from a
// cursor with `since`.
TEST_F(TranscriptRoutes, TranscriptWindowAndCatchUp) {
  std::string data;
  for (int i = 0; i < 200; ++i) data += userLine("m" + std::to_string(i));
  // Valid JSON but without a newline, so it counts as still being written and must stay out of
  // both the items and the cursor.
  std::string partial = R"({"type":"user","message":{"role":"user","content":"late"}})";
  writeFile(transcript("s"), data + partial);
  int64_t complete = static_cast<int64_t>(data.size());

  auto w = getJSON("/transcript?sid=s");
  // A window holds the last 150 items: of m0 to m199 the first one shown is m50, and hasMore
  // announces the 50 before it.
  ASSERT_EQ(w["items"].size(), 150u);
  EXPECT_EQ(w["items"][0]["text"], "m50");
  EXPECT_EQ(w["cursor"], complete);  // the end of the last complete line
  EXPECT_EQ(w["hasMore"], true);
  // The firstCursor of one page is the `before` of the next older one, so pages join without a gap
  // or overlap.
  auto older = getJSON("/transcript?sid=s&before=" + w["firstCursor"].dump());
  ASSERT_EQ(older["items"].size(), 50u);
  EXPECT_EQ(older["firstCursor"], 0);
  EXPECT_EQ(older["hasMore"], false);
  // An offset past the end behaves like no offset at all.
  EXPECT_EQ(getJSON("/transcript?sid=s&before=999999999")["items"].size(), 150u);
  auto zero = getJSON("/transcript?sid=s&before=0");
  EXPECT_EQ(zero["cursor"], 0);
  // An empty window gives null, while an empty `since` page further down gives [].
  EXPECT_TRUE(zero["items"].is_null());

  // `since` present but empty reads everything from 0.
  auto all = getJSON("/transcript?sid=s&since=");
  EXPECT_EQ(all["items"].size(), 200u);
  EXPECT_EQ(all["cursor"], complete);
  EXPECT_EQ(all["firstCursor"], 0);
  EXPECT_EQ(all["hasMore"], false);
  // The lone newline completes the pending line, so a read from the old cursor now returns it
  // whole.
  appendFile(transcript("s"), "\n");
  auto late = getJSON("/transcript?sid=s&since=" + std::to_string(complete));
  ASSERT_EQ(late["items"].size(), 1u);
  EXPECT_EQ(late["items"][0]["text"], "late");
  // Beyond the end is an empty page, up to the largest offset there is.
  for (int64_t since : {int64_t{99999999}, std::numeric_limits<int64_t>::max() - 1000,
                        std::numeric_limits<int64_t>::max()}) {
    // The cursor comes back unchanged rather than pulled back to the file size. The values near
    // the int64 limit would show an offset calculation that overflows.
    auto beyond = getJSON("/transcript?sid=s&since=" + std::to_string(since));
    EXPECT_EQ(beyond["items"], json::array()) << since;
    EXPECT_EQ(beyond["cursor"], since);
  }
  EXPECT_EQ(getJSON("/transcript?sid=x/y", 404), json({{"error", "session not found"}}));
}

// The line is complete but renders to nothing: the cursor still moves past it, while items stays
// null.
TEST_F(TranscriptRoutes, TranscriptWithoutRenderableLines) {
  std::string data = R"({"type":"summary","summary":"s"})"
                     "\n";
  writeFile(transcript("s"), data);
  auto r = get("/transcript?sid=s");
  EXPECT_EQ(r.body, R"({"cursor":)" + std::to_string(data.size()) +
                        R"(,"firstCursor":0,"hasMore":false,"items":null})"
                        "\n");
}

TEST_F(TranscriptRoutes, CmdResult) {
  EXPECT_EQ(getJSON("/cmdresult?sid=nope", 404), json({{"error", "session not found"}}));
  std::string meta = R"({"type":"user","isMeta":true,"message":{"content":"**done** <ok>"}})"
                     "\n";
  writeFile(transcript("s"), userLine("x") + meta);
  // "abc" is no number and reads as 0, so the search covers the whole file.
  auto r = get("/cmdresult?sid=s&since=abc");
  // The raw body shows two things that parsing would hide: the keys come out sorted, and < and >
  // are escaped.
  EXPECT_EQ(r.body, R"({"cursor":)" + std::to_string(userLine("x").size() + meta.size()) +
                        R"(,"found":true,"markdown":"**done** \u003cok\u003e"})"
                        "\n");
  // Starting at the returned cursor must not find the same result twice.
  auto again =
      getJSON("/cmdresult?sid=s&since=" + std::to_string(userLine("x").size() + meta.size()));
  EXPECT_EQ(again["found"], false);
  EXPECT_EQ(again["markdown"], "");
}

TEST_F(TranscriptRoutes, Images) {
  // The upper-case extension checks that the image type is found whatever the case of the file
  // name.
  std::string png = root_ + "/shot.PNG";
  writeFile(png, "PNG!");
  // Block 0 names an image file in its text and block 1 carries base64 data. Both count towards
  // idx, so the two sources are reached through one message.
  std::string content = R"([{"type":"text","text":"[Image: source: )" + png +
                        R"(]"},{"type":"image","source":{"type":"base64","data":"aGVsbG8="}}])";
  writeFile(transcript("s"),
            R"({"type":"user","uuid":"u1","message":{"role":"user","content":)" + content + "}}\n");
  // A negative, non-numeric or absent idx and an empty sid or uuid all give the same 400, before
  // any lookup is visible to the client.
  for (const char* bad :
       {"/image?sid=s&uuid=u1&idx=-1", "/image?sid=s&uuid=u1&idx=one", "/image?sid=s&uuid=u1",
        "/image?sid=&uuid=u1&idx=0", "/image?sid=s&uuid=&idx=0"})
    EXPECT_EQ(getJSON(bad, 400), json({{"error", "sid, uuid, idx required"}})) << bad;
  // The block declares no media type, and the answer falls back to image/png.
  auto inline_ = get("/image?sid=s&uuid=u1&idx=1");
  EXPECT_EQ(inline_.status, 200);
  EXPECT_EQ(inline_.body, "hello");
  EXPECT_EQ(inline_.header("content-type"), "image/png");
  // A message's image does not change, so clients may keep it for a year without asking again.
  EXPECT_EQ(inline_.header("cache-control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(inline_.header("x-content-type-options"), "nosniff");
  auto file = get("/image?sid=s&uuid=u1&idx=0");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "PNG!");
  EXPECT_EQ(file.header("content-type"), "image/png");
  // Two blocks make 0 and 1 the valid indexes, so 2 is the first one past the end.
  auto beyond = get("/image?sid=s&uuid=u1&idx=2");
  EXPECT_EQ(beyond.status, 404);
  EXPECT_EQ(beyond.body, R"({"error":"image not found"})"
                         "\n");
  std::filesystem::remove(png);
  auto gone = get("/image?sid=s&uuid=u1&idx=0");
  EXPECT_EQ(gone.status, 404);
  // A 404 must carry no cache header, or clients could hold on to the failure for as long as an
  // image.
  EXPECT_EQ(gone.header("cache-control"), "");
}

// A transcript decides what an image block declares; only types a browser
// merely draws are served as themselves, never a page that could script the
// service's own origin.
TEST_F(TranscriptRoutes, ImagesThatCouldRunAreDownloads) {
  // Exactly one of declared and file is set per case. An empty type means the answer must be an
  // octet-stream download.
  struct Case {
    std::string declared, file, type;
  } cases[] = {
      {"image/png", "", "image/png"},
      {"image/webp", "", "image/webp"},
      {"IMAGE/JPEG", "", "IMAGE/JPEG"},
      {"text/html", "", ""},
      {"image/svg+xml", "", ""},
      {"text/html; x=image/png", "", ""},
      {"", "page.html", ""},
      {"", "pic.svg", ""},
      {"", "pic.gif", "image/gif"},
  };
  // The declared type is matched as a whole and without regard to case: IMAGE/JPEG passes and
  // comes back as spelled, while "text/html; x=image/png" is refused although it contains an
  // allowed type.
  for (const auto& c : cases) {
    std::string block;
    if (c.file.empty()) {
      block = R"({"type":"image","source":{"type":"base64","media_type":")" + c.declared +
              R"(","data":"PHNjcmlwdD4="}})";
    } else {
      // The session's own image cache is served whatever a file's name says.
      std::string path = root_ + "/.claude/image-cache/s/" + c.file;
      writeFile(path, "<script>");
      block = R"({"type":"text","text":"[Image: source: )" + path + R"(]"})";
    }
    // Overwrites the transcript with the same uuid each time, so the request stays constant and
    // only the block differs.
    writeFile(
        transcript("s"),
        R"({"type":"user","uuid":"u1","message":{"role":"user","content":[)" + block + "]}}\n");
    auto r = get("/image?sid=s&uuid=u1&idx=0");
    std::string what = c.declared + c.file;
    ASSERT_EQ(r.status, 200) << what;
    // All cases carry the same markup as their bytes, so the headers alone decide what a browser
    // does with it.
    EXPECT_EQ(r.body, "<script>") << what;
    if (c.type.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/octet-stream") << what;
      EXPECT_EQ(r.header("content-disposition"), "attachment") << what;
    } else {
      EXPECT_EQ(r.header("content-type"), c.type) << what;
      EXPECT_EQ(r.header("content-disposition"), "") << what;
    }
    // Sent with drawable types and downloads alike, as a second barrier should the content be
    // opened as a page.
    EXPECT_EQ(r.header("content-security-policy"), "default-src 'none'; sandbox") << what;
  }
}

TEST_F(TranscriptRoutes, ImagePathCutShortByNulIsNotServed) {
  // JSON's \u0000 puts a NUL into the path: the text ends in ".png", the C
  // string the OS would open ends before it.
  std::string secret = root_ + "/secret.txt";
  writeFile(secret, "TOKEN=hunter2");
  // The first block names a system file that exists anyway, the second one made by this test, so
  // in both cases a path cut at the NUL would open something readable.
  std::string content =
      R"([{"type":"text","text":"[Image: source: /proc/self/environ\u0000.png]"},)"
      R"({"type":"text","text":"[Image: source: )" +
      secret + R"(\u0000.png]"}])";
  writeFile(transcript("s"),
            R"({"type":"user","uuid":"u1","message":{"role":"user","content":)" + content + "}}\n");
  for (const char* idx : {"0", "1"}) {
    auto r = get(std::string("/image?sid=s&uuid=u1&idx=") + idx);
    EXPECT_EQ(r.status, 404) << idx;
    // The same answer as for a missing image, so it reveals nothing about the file.
    EXPECT_EQ(r.body, R"({"error":"image not found"})"
                      "\n")
        << idx;
  }
}

// "." and ".." are no session ids: a transcript named "...jsonl" must not
// make the Claude root ("image-cache/..") the session's image folder, and a
// link in the image cache must not lead out of it.
TEST_F(TranscriptRoutes, ImagesStayInsideTheImageCache) {
  std::string secret = root_ + "/.claude/.credentials.json";
  writeFile(secret, R"({"claudeAiOauth":{"accessToken":"sk-ant-secret"}})");
  std::filesystem::create_directories(root_ + "/.claude/image-cache/s");
  std::filesystem::create_symlink(secret, root_ + "/.claude/image-cache/s/1.dat");
  auto imageLine = [](const std::string& path) {
    return R"({"type":"user","uuid":"u1","message":{"role":"user","content":[{"type":"text",)"
           R"("text":"[Image: source: )" +
           path + R"(]"}]}})" + "\n";
  };
  writeFile(transcript(".."), imageLine(secret));
  writeFile(transcript("s"), imageLine(root_ + "/.claude/image-cache/s/1.dat"));
  for (const char* target : {"/image?sid=..&uuid=u1&idx=0", "/image?sid=.&uuid=u1&idx=0",
                             "/image?sid=s&uuid=u1&idx=0"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, R"({"error":"image not found"})"
                      "\n")
        << target;
  }
  // The same file, really inside the cache, is served.
  std::filesystem::remove(root_ + "/.claude/image-cache/s/1.dat");
  writeFile(root_ + "/.claude/image-cache/s/1.dat", "PNG");
  EXPECT_EQ(get("/image?sid=s&uuid=u1&idx=0").body, "PNG");
}

TEST_F(TranscriptRoutes, SubagentsAndSubtranscripts) {
  // Two encoded spaces trim to nothing, which is a missing sid (400) and not an unknown session
  // (404).
  EXPECT_EQ(getJSON("/subagents?sid=%20%20", 400), json({{"error", "sid required"}}));
  EXPECT_EQ(getJSON("/subagents?sid=nope", 404), json({{"error", "session not found"}}));
  writeFile(
      transcript("s"),
      R"({"type":"assistant","timestamp":"2026-03-01T10:00:00Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"tu1","name":"Agent","input":{"subagent_type":"Explore","description":"look"}}]}})"
      "\n");
  // No subagent file exists yet: the list comes from the tool_use block in the main transcript
  // alone.
  EXPECT_EQ(
      get("/subagents?sid=s").body,
      R"([{"toolUseId":"tu1","agentType":"Explore","description":"look","startedAt":"2026-03-01T10:00:00Z"}])"
      "\n");
  std::string sub = root_ + "/.claude/projects/-w/s/subagents/";
  // The meta file ties tool use tu1 to an agent, whose id "ab" comes from the file name; the
  // .jsonl beside it holds the agent's own lines.
  writeFile(sub + "agent-ab.meta.json",
            R"({"agentType":"Explore","description":"look","toolUseId":"tu1"})");
  writeFile(sub + "agent-ab.jsonl", userLine("sub says hi"));
  auto r = getJSON("/subtranscript?sid=s&toolUseId=tu1");
  EXPECT_EQ(r["meta"],
            json({{"agentType", "Explore"}, {"description", "look"}, {"agentId", "ab"}}));
  EXPECT_EQ(r["items"].size(), 1u);
  EXPECT_EQ(r["hasMore"], false);
  // Cursors here are offsets into the subagent's file, not into the main transcript.
  EXPECT_EQ(r["cursor"], userLine("sub says hi").size());
  EXPECT_EQ(getJSON("/subtranscript?sid=s&toolUseId=tu1&since=99999")["items"], json::array());
  EXPECT_EQ(getJSON("/subtranscript?sid=s&toolUseId=nope", 404),
            json({{"error", "subagent not found"}}));
  // The stream route answers a failed lookup with plain JSON, which is possible only because the
  // lookup comes before the event-stream head.
  EXPECT_EQ(getJSON("/subtranscript/stream?sid=s&toolUseId=../x", 404),
            json({{"error", "subagent not found"}}));
}

TEST_F(TranscriptRoutes, Workflows) {
  // This tool result links the tool use id "tw" to the run id "wf1", which is what lets the
  // workflow be found by either.
  writeFile(
      transcript("s"),
      R"({"type":"user","toolUseResult":{"status":"async_launched","runId":"wf1"},"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tw","content":"ok"}]}})"
      "\n");
  std::string dir = root_ + "/.claude/projects/-w/s/";
  writeFile(dir + "workflows/wf1.json", R"({"workflowName":"w","status":"running"})");
  // Cut off in the middle of the object, to tell a summary that exists but cannot be parsed (500)
  // from one that is absent (404).
  writeFile(dir + "workflows/bad.json", R"({"workflowName":)");
  writeFile(dir + "subagents/workflows/wf1/agent-g1.jsonl", userLine("agent line"));
  auto byRun = getJSON("/workflow?sid=s&runId=wf1");
  EXPECT_EQ(byRun["name"], "w");
  // The summary names no phases or agents, and the answer gives empty arrays instead of leaving
  // them out or sending null.
  EXPECT_EQ(byRun["phases"], json::array());
  EXPECT_EQ(byRun["agents"], json::array());
  EXPECT_EQ(getJSON("/workflow?sid=s&toolUseId=tw"), byRun);
  EXPECT_EQ(getJSON("/workflow?sid=s&runId=a/b", 404), json({{"error", "workflow not found"}}));
  EXPECT_EQ(getJSON("/workflow?sid=s", 404), json({{"error", "workflow not found"}}));
  EXPECT_EQ(getJSON("/workflow?sid=s&runId=bad", 500), json({{"error", "bad workflow summary"}}));
  // The agent's transcript is found through the run's directory and the agent id in the file name,
  // and is paged like any other.
  auto agent = getJSON("/workflowagent?sid=s&runId=wf1&agentId=g1&since=0");
  EXPECT_EQ(agent["items"].size(), 1u);
  EXPECT_EQ(agent["firstCursor"], 0);
  EXPECT_EQ(agent["hasMore"], false);
  // Both ids become parts of a path, so ".." is tried once as the agent id and once as the run id.
  EXPECT_EQ(getJSON("/workflowagent?sid=s&runId=wf1&agentId=..", 404),
            json({{"error", "workflow agent not found"}}));
  EXPECT_EQ(getJSON("/workflowagent/stream?sid=s&runId=..&agentId=g1", 404),
            json({{"error", "workflow agent not found"}}));
}

// Reads what arrives on fd until `until` holds or the time is up.
std::string readFor(int fd, std::string& acc, const std::function<bool(const std::string&)>& until,
                    std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is checked before reading: acc keeps the bytes of earlier calls, so text that
  // already arrived returns at once.
  while (!until(acc)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or error just ends the wait; the caller's expectation on the text then reports the
    // failure.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    acc.append(buf, static_cast<size_t>(n));
  }
  return acc;
}

size_t count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  // The search resumes one character further, so overlapping matches would count as well.
  for (size_t p = s.find(needle); p != std::string::npos; p = s.find(needle, p + 1)) ++n;
  return n;
}

TEST_F(TranscriptRoutes, LiveFollow) {
  std::string first = userLine("one");
  writeFile(transcript("s"), first);
  int fd = http::testing::dial(server_->port());
  std::string req = "GET /fast/stream?sid=s&since=" + std::to_string(first.size()) +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string in;
  readFor(
      fd, in, [](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }, 2s);
  EXPECT_NE(in.find("Content-Type: text/event-stream"), std::string::npos) << in;
  EXPECT_NE(in.find("Cache-Control: no-cache"), std::string::npos);
  EXPECT_NE(in.find("X-Accel-Buffering: no"), std::string::npos);

  // Silence brings pings; nothing before the cursor is sent again.
  readFor(
      fd, in, [](const std::string& s) { return s.find(": ping\n\n") != std::string::npos; }, 2s);
  EXPECT_NE(in.find(": ping\n\n"), std::string::npos);
  EXPECT_EQ(in.find("\"one\""), std::string::npos);

  // A line being written is sent once its newline arrives.
  std::string two = userLine("two"), three = userLine("three");
  appendFile(transcript("s"), two.substr(0, 20));
  // Two pings later the stream has had the part in at least one whole idle round.
  const size_t pings = count(in, ": ping\n\n");
  readFor(
      fd, in, [&](const std::string& s) { return count(s, ": ping\n\n") >= pings + 2; }, 2s);
  EXPECT_GE(count(in, ": ping\n\n"), pings + 2);
  EXPECT_EQ(in.find("two"), std::string::npos);
  appendFile(transcript("s"), two.substr(20) + three);
  readFor(
      fd, in, [](const std::string& s) { return s.find("three") != std::string::npos; }, 2s);
  // Both lines in one write: one chunk holding two events.
  auto at =
      in.find("data: {\"cursor\":" + std::to_string(first.size() + two.size()) + ",\"item\":{");
  ASSERT_NE(at, std::string::npos) << in;
  auto next =
      in.find("data: {\"cursor\":" + std::to_string(first.size() + two.size() + three.size()));
  ASSERT_NE(next, std::string::npos) << in;
  EXPECT_EQ(in.substr(at, next - at).find("\r\n"), std::string::npos);  // no chunk break between
  EXPECT_EQ(count(in, "data: "), 2u);

  // The thread is freed within a tick or so of the client going away.
  ::close(fd);
  EXPECT_TRUE(sys::testing::eventually([&] { return streamsEnded_ > 0; }, 1000));
  EXPECT_EQ(streamsEnded_, 1);
}

TEST_F(TranscriptRoutes, StreamNotFoundAndHead) {
  EXPECT_EQ(getJSON("/transcript/stream?sid=nope", 404), json({{"error", "session not found"}}));
  writeFile(transcript("s"), userLine("x"));
  auto head = http::testing::roundTrip(
      server_->port(), "HEAD /transcript/stream?sid=s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-type"), "text/event-stream");
}

TEST(QueryInt64, Parsing) {
  EXPECT_EQ(queryInt64("42"), 42);
  EXPECT_EQ(queryInt64("+7"), 7);
  EXPECT_EQ(queryInt64("-3"), -3);
  EXPECT_EQ(queryInt64(""), 0);
  // Trailing text voids the whole number; the digits before it are not used.
  EXPECT_EQ(queryInt64("12a"), 0);
  EXPECT_EQ(queryInt64("-"), 0);
  // Twenty digits exceed the int64 range, so the value is clamped instead of wrapping or turning
  // into 0.
  EXPECT_EQ(queryInt64("99999999999999999999"), INT64_MAX);
  EXPECT_EQ(queryInt64("-99999999999999999999"), INT64_MIN);
  // The exact minimum has to come from the arithmetic itself; it must also be accepted without its
  // positive value, which does not fit.
  EXPECT_EQ(queryInt64("-9223372036854775808"), INT64_MIN);
}

}  // namespace
}  // namespace vorby::api
