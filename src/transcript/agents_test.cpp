#include "transcript/agents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "claude/claude_paths.h"
#include "sys/fs.h"
#include "transcript/test_util.h"
#include "transcript/workflow.h"

namespace vorby::transcript {
namespace {

using testing::TempDir;
using testing::writeFile;

std::string launch(const std::string& id, const std::string& tool, const std::string& ts,
                   const std::string& input) {
  return R"({"type":"assistant","timestamp":")" + ts +
         R"(","message":{"role":"assistant","content":[{"type":"tool_use","id":")" + id +
         R"(","name":")" + tool + R"(","input":)" + input + "}]}}";
}
std::string result(const std::string& id, const std::string& toolUseResult = "") {
  return R"({"type":"user",)" +
         (toolUseResult.empty() ? "" : R"("toolUseResult":)" + toolUseResult + ",") +
         R"("message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","content":"ok"}]}})";
}
std::string notification(const std::string& id, const std::string& status) {
  return R"({"type":"user","message":{"role":"user","content":"<task-notification>\n<tool-use-id>)" +
         id + "</tool-use-id>\\n<status>" + status + R"(</status>\n</task-notification>"}})";
}

std::vector<std::string> ids(const std::vector<runningAgent>& agents) {
  std::vector<std::string> out;
  for (const auto& a : agents) out.push_back(a.toolUseId);
  return out;
}

TEST(RunningAgents, LaunchesAndEnds) {
  const std::string t1 = "2026-03-01T10:00:01Z", t2 = "2026-03-01T10:00:02Z";
  // A Task with its ordinary result is done; without one it runs.
  auto done = scanRunningAgentsFromLines(
      {launch("t1", "Task", t1, R"({"subagent_type":"Explore","description":"look"})"),
       result("t1")});
  EXPECT_TRUE(done.empty());
  auto running = scanRunningAgentsFromLines(
      {launch("t1", "Task", t1, R"({"subagent_type":"Explore","description":"look"})")});
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0], (runningAgent{"t1", "Explore", "look", t1, "", ""}));
  EXPECT_EQ(toJSON(running[0]).dump(),
            R"({"toolUseId":"t1","agentType":"Explore","description":"look","startedAt":")" + t1 +
                R"("})");

  // An async Agent runs until a terminal notification names it.
  std::vector<std::string> lines = {
      launch("a1", "Agent", t1, R"({"description":"bg"})"),
      result("a1", R"({"status":"async_launched","agentId":"x"})"),
      notification("a1", "running"),
  };
  EXPECT_EQ(ids(scanRunningAgentsFromLines(lines)), std::vector<std::string>{"a1"});
  lines.push_back(notification("a1", "completed"));
  EXPECT_TRUE(scanRunningAgentsFromLines(lines).empty());
  // A notification inside an assistant line does not count.
  lines.back() =
      R"({"type":"assistant","message":{"role":"assistant","content":"<task-notification><tool-use-id>a1</tool-use-id><status>completed</status></task-notification>"}})";
  EXPECT_EQ(ids(scanRunningAgentsFromLines(lines)), std::vector<std::string>{"a1"});

  // Other tools are not agents; an empty id is not tracked.
  EXPECT_TRUE(
      scanRunningAgentsFromLines({launch("b1", "Bash", t1, "{}"), launch("", "Task", t1, "{}")})
          .empty());
}

TEST(RunningAgents, WorkflowsAndOrder) {
  const std::string early = "2026-03-01T09:00:00Z", late = "2026-03-01T11:00:00Z";
  auto agents = scanRunningAgentsFromLines({
      launch("w1", "Workflow", late, R"({"script":"x"})"),
      "not json",
      "",
      R"([1,2])",
      result("w1", R"({"status":"async_launched","runId":"wf_9","summary":"Review it"})"),
      launch("t2", "Task", early, R"({"subagent_type":"plan","description":"first"})"),
      // A second launch with the same id replaces the registration but keeps its place.
      launch("w1", "Workflow", late, R"({"description":"again"})"),
  });
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].toolUseId, "t2");  // oldest first
  EXPECT_EQ(agents[1], (runningAgent{"w1", "", "again", late, "workflow", ""}));

  auto wf = scanRunningAgentsFromLines({
      launch("w1", "Workflow", late, R"({"script":"x"})"),
      result("w1", R"({"status":"async_launched","runId":"wf_9","summary":"Review it"})"),
  });
  ASSERT_EQ(wf.size(), 1u);
  EXPECT_EQ(wf[0], (runningAgent{"w1", "", "Review it", late, "workflow", "wf_9"}));
  EXPECT_EQ(toJSON(wf[0])["runId"], "wf_9");
}

class SessionFolder : public ::testing::Test {
 protected:
  std::string dir(const std::string& rel) { return tmp_.sub("projects/p/" + rel); }
  TempDir tmp_;
  std::string projects = tmp_.sub("projects");
};

TEST_F(SessionFolder, SubagentByToolUse) {
  writeFile(dir("s1.jsonl"), "");
  writeFile(dir("s1/subagents/agent-a1.meta.json"),
            R"({"agentType":"Explore","description":"d","toolUseId":"tu1"})");
  writeFile(dir("s1/subagents/agent-a1.jsonl"), "");
  writeFile(dir("s1/subagents/agent-b0.meta.json"), R"({"toolUseId":5})");  // damaged: skipped
  writeFile(dir("s1/subagents/agent-c2.meta.json"), R"({"toolUseId":"tu2"})");
  writeFile(dir("s1/subagents/agent-d3.meta.json"), R"({"toolUseId":"tu2"})");
  writeFile(dir("s1/subagents/agent-d3.jsonl"), "");
  auto ref = subagentPathByToolUse(projects, "s1", "tu1");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->path, dir("s1/subagents/agent-a1.jsonl"));
  EXPECT_EQ(ref->agentType, "Explore");
  EXPECT_EQ(ref->description, "d");
  EXPECT_EQ(ref->agentId, "a1");
  // The first meta file naming tu2 has no transcript: the search ends there.
  EXPECT_FALSE(subagentPathByToolUse(projects, "s1", "tu2"));
  EXPECT_FALSE(subagentPathByToolUse(projects, "s1", "../tu1"));
  EXPECT_FALSE(subagentPathByToolUse(projects, "s1", ""));
  EXPECT_FALSE(subagentPathByToolUse(projects, "nope", "tu1"));
  EXPECT_EQ(sessionSubDir(projects, "s1"), dir("s1"));
  EXPECT_EQ(sessionSubDir(projects, "a/b"), "");
  EXPECT_EQ(sessionSubDir(projects, "missing"), "");
}

// Claude Code's meta files name no tool call: the link is the agentId of the call's tool
// result, of the call's progress lines, or (a foreground agent still running) the agent
// transcript that starts with the call's prompt.
TEST_F(SessionFolder, SubagentByTheLinksClaudeCodeWrites) {
  const std::string sid = "5ab70000-0000-4000-8000-000000000001";
  std::filesystem::create_directories(tmp_.sub("projects/p"));
  std::filesystem::copy(testing::fixture("linked-subagents"), tmp_.sub("projects/p"),
                        std::filesystem::copy_options::recursive);
  struct Case {
    std::string toolUseId, agentId, agentType, description;
  } cases[] = {
      {"toolu_01SlowTestHunt", "a5e1f00000000001", "general-purpose", "Hunt the slow test"},
      {"toolu_01CountTests", "ac0de00000000002", "Explore", "Count the tests"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toolUseId);
    auto ref = subagentPathByToolUse(projects, sid, c.toolUseId);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->path, dir(sid + "/subagents/agent-" + c.agentId + ".jsonl"));
    EXPECT_EQ(ref->agentId, c.agentId);
    EXPECT_EQ(ref->agentType, c.agentType);
    EXPECT_EQ(ref->description, c.description);
  }
  EXPECT_FALSE(subagentPathByToolUse(projects, sid, "toolu_unknown"));

  // Versions that stream an agent's progress into the parent name it there; without a meta
  // file the call's own input names the agent.
  writeFile(
      dir("s3.jsonl"),
      launch("tp", "Task", "2026-03-01T10:00:00Z",
             R"({"subagent_type":"Plan","description":"plan it","prompt":"p"})") +
          "\n" +
          R"({"type":"progress","parentToolUseID":"tp","data":{"type":"agent_progress","agentId":"b77"}})" +
          "\n");
  writeFile(dir("s3/subagents/agent-b77.jsonl"), "");
  auto ref = subagentPathByToolUse(projects, "s3", "tp");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->agentId, "b77");
  EXPECT_EQ(ref->agentType, "Plan");
  EXPECT_EQ(ref->description, "plan it");
  // An agent id that would leave the folder is no link.
  writeFile(dir("s4.jsonl"), launch("tq", "Task", "2026-03-01T10:00:00Z", "{}") + "\n" +
                                 result("tq", R"({"status":"completed","agentId":"../x"})") + "\n");
  EXPECT_FALSE(subagentPathByToolUse(projects, "s4", "tq"));
}

TEST_F(SessionFolder, RunningAgentsOfAGrowingTranscript) {
  std::string path = dir("s2.jsonl");
  std::vector<std::string> lines = {
      launch("t1", "Task", "2026-01-01T00:00:01Z", R"({"description":"one"})"),
      launch("t2", "Agent", "2026-01-01T00:00:02Z", R"({"description":"two"})"),
      result("t1"),
      notification("t2", "killed"),
  };
  writeFile(path, "");
  std::vector<std::string> sofar;
  for (const auto& l : lines) {
    // Half a line first (it counts while being written), then the rest.
    testing::appendFile(path, l.substr(0, l.size() / 2));
    auto half = scanRunningAgents(projects, "s2");
    ASSERT_TRUE(half);
    testing::appendFile(path, l.substr(l.size() / 2) + "\n");
    sofar.push_back(l);
    auto whole = scanRunningAgents(projects, "s2");
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, scanRunningAgentsFromLines(sofar));
  }
  EXPECT_TRUE(scanRunningAgents(projects, "s2")->empty());
}

TEST_F(SessionFolder, ScanRunningAgentsNeedsTheTranscript) {
  auto none = scanRunningAgents(projects, "missing");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::notFound);
  writeFile(dir("s1.jsonl"), launch("t1", "Task", "2026-01-01T00:00:00Z", "{}") + "\n");
  auto one = scanRunningAgents(projects, "s1");
  ASSERT_TRUE(one);
  EXPECT_EQ(ids(*one), std::vector<std::string>{"t1"});
}

// The real workflow fixture: its transcript has no notification of the end, its summary says
// "completed". A summary still running keeps it listed; none at all too.
TEST_F(SessionFolder, AWorkflowWhoseSummarySaysItEndedIsNotRunning) {
  std::string base = "transcripts/daaain__claude-code-log/test/test_data/workflow_basic/";
  std::string sid = "11110000-0000-4000-8000-000000000001";
  std::filesystem::create_directories(dir(""));
  std::filesystem::copy(testing::fixture(base), dir(""), std::filesystem::copy_options::recursive);
  EXPECT_EQ(ids(*scanRunningAgents(projects, sid)), std::vector<std::string>{});

  std::string summary = dir(sid + "/workflows/wf_demo01.json");
  std::string text = *sys::readRegularFile(summary);
  size_t at = text.find("\"completed\"");
  ASSERT_NE(at, std::string::npos);
  writeFile(summary, text.substr(0, at) + "\"running\"" + text.substr(at + 11));
  EXPECT_EQ(ids(*scanRunningAgents(projects, sid)), std::vector<std::string>{"toolu_wf01"});
  std::filesystem::remove(summary);
  EXPECT_EQ(ids(*scanRunningAgents(projects, sid)), std::vector<std::string>{"toolu_wf01"});
}

TEST_F(SessionFolder, WorkflowPathsAndSummary) {
  std::string base = "transcripts/daaain__claude-code-log/test/test_data/workflow_basic/";
  std::string sid = "11110000-0000-4000-8000-000000000001";
  std::filesystem::create_directories(dir(""));
  std::filesystem::copy(testing::fixture(base), dir(""), std::filesystem::copy_options::recursive);
  EXPECT_EQ(workflowRunIdByToolUse(projects, sid, "toolu_wf01"), "wf_demo01");
  EXPECT_EQ(workflowRunIdByToolUse(projects, sid, "toolu_other"), "");
  EXPECT_EQ(workflowRunIdByToolUse(projects, sid, "a/b"), "");
  std::string summaryPath = workflowSummaryPath(projects, sid, "wf_demo01");
  EXPECT_EQ(summaryPath, dir(sid + "/workflows/wf_demo01.json"));
  EXPECT_EQ(workflowSummaryPath(projects, sid, "../workflows/wf_demo01"), "");
  EXPECT_EQ(workflowSummaryPath(projects, sid, "missing"), "");
  EXPECT_EQ(workflowSummaryPath(projects, sid, ""), "");
  EXPECT_EQ(workflowAgentPath(projects, sid, "wf_demo01", "ag000002"),
            dir(sid + "/subagents/workflows/wf_demo01/agent-ag000002.jsonl"));
  EXPECT_EQ(workflowAgentPath(projects, sid, "..", "ag000002"), "");
  EXPECT_EQ(workflowAgentPath(projects, sid, "wf_demo01", "x/../ag000002"), "");
  EXPECT_EQ(workflowAgentPath(projects, sid, "wf_demo01", "nope"), "");

  auto s = readWorkflowSummary(summaryPath);
  ASSERT_TRUE(s);
  auto j = toJSON(*s);
  EXPECT_EQ(j["name"], "demo-review");
  EXPECT_EQ(j["status"], "completed");
  EXPECT_EQ(j["agentCount"], 3);
  EXPECT_EQ(j["phases"].dump(), R"([{"index":1,"title":"Map"},{"index":2,"title":"Synthesize"}])");
  ASSERT_EQ(j["agents"].size(), 3u);
  EXPECT_EQ(j["agents"][0].dump(),
            R"({"agentId":"ag000001","label":"review:loader","phaseIndex":1,"phaseTitle":"Map",)"
            R"("model":"claude-sonnet-4-6","state":"done","tokens":100,"toolCalls":2,)"
            R"("durationMs":1000,"lastToolSummary":"","startedAt":0})");
}

TEST(ReadWorkflowSummary, ShapesAndDamage) {
  TempDir tmp;
  writeFile(tmp.sub("empty.json"), R"({"workflowName":"w"})");
  auto s = readWorkflowSummary(tmp.sub("empty.json"));
  ASSERT_TRUE(s);
  EXPECT_EQ(toJSON(*s).dump(),
            R"({"name":"w","summary":"","status":"","durationMs":0,"startTime":0,)"
            R"("defaultModel":"","agentCount":0,"totalTokens":0,"totalToolCalls":0,)"
            R"("phases":[],"agents":[]})");
  const char* bad[] = {"{",
                       "[]",
                       R"({"durationMs":"5"})",
                       R"({"agentCount":1.5})",
                       R"({"phases":{}})",
                       R"({"workflowProgress":[{"type":"workflow_agent","tokens":"x"}]})"};
  for (const char* b : bad) {
    writeFile(tmp.sub("bad.json"), b);
    EXPECT_FALSE(readWorkflowSummary(tmp.sub("bad.json"))) << b;
  }
  EXPECT_FALSE(readWorkflowSummary(tmp.sub("missing.json")));
}

TEST(WorkflowRunIdFromLine, NeedsTheLaunchResultOfThatCall) {
  std::string line = result("tw", R"({"status":"async_launched","runId":"R1"})");
  EXPECT_EQ(workflowRunIdFromLine(line, "tw"), "R1");
  EXPECT_EQ(workflowRunIdFromLine(line, "other"), "");
  EXPECT_EQ(workflowRunIdFromLine(result("tw", R"({"status":"completed","runId":"R1"})"), "tw"),
            "");
  EXPECT_EQ(workflowRunIdFromLine(result("tw", R"({"status":"async_launched"})"), "tw"), "");
}

TEST(StringField, Values) {
  EXPECT_EQ(stringField(R"({"a":"x","b":1})", "a"), "x");
  EXPECT_EQ(stringField(R"({"a":"x","b":1})", "b"), "");
  EXPECT_EQ(stringField(R"("a")", "a"), "");
}

}  // namespace
}  // namespace vorby::transcript
