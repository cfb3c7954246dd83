// Subagents (the Agent and Task tools) and workflows (the Workflow tool) that a
// session started: which are still running, and where their transcripts and
// summaries lie (the folder named by the session id beside its transcript).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"

namespace vorby::transcript {

// One launched agent that has not finished.
struct runningAgent {
  std::string toolUseId;
  std::string agentType;
  std::string description;
  std::string startedAt;  // timestamp of the line that launched it
  std::string kind;       // "workflow" or ""
  std::string runId;

  bool operator==(const runningAgent&) const = default;
};
// JSON keys "toolUseId", "agentType", "description", "startedAt", then "kind"
// and "runId" when not empty.
ojson toJSON(const runningAgent& a);

// Follows a transcript's lines and tells which agents are still running:
// launches by assistant tool calls, ends by ordinary tool results and by task
// notifications with a terminal status, and the run ids of workflows that went
// on in the background.
class AgentTracker {
 public:
  // Folds in one line (without its line end). Lines that are blank or not
  // JSON objects are passed over.
  void addLine(std::string_view line);
  // The same for a line followed in memory by kLinePadding readable bytes (no copy).
  void addPaddedLine(std::string_view line);
  // The agents not finished, oldest startedAt first (stable).
  std::vector<runningAgent> running() const;

 private:
  struct subAgentReg {
    std::string agentType, description, startedAt, kind, runID;
  };
  std::vector<std::string> order_;  // ids in first-seen order
  std::unordered_map<std::string, subAgentReg> regs_;
  std::unordered_set<std::string> finished_;
};

// The running agents of a session, read from its whole transcript; an error of
// kind notFound when the session has no transcript.
Result<std::vector<runningAgent>> scanRunningAgents(const std::string& projectsDir,
                                                    std::string_view sessionId);
// The same from lines already read.
std::vector<runningAgent> scanRunningAgentsFromLines(const std::vector<std::string>& lines);

// The folder beside the session's transcript named by the session id; "" when
// the id is empty or holds "/" or "\", or the session has no transcript.
std::string sessionSubDir(const std::string& projectsDir, std::string_view sessionId);

// A subagent's transcript, found through the meta file that names its tool call.
struct SubagentRef {
  std::string path;
  std::string agentType;
  std::string description;
  std::string agentId;
};
// The subagent started by a tool call: the first meta file of the session's
// "subagents" folder (in name order) whose toolUseId matches. The meta files
// Claude Code writes hold no toolUseId, so without such a file the agent is the
// one the session's transcript links to the call: the agentId of the call's
// tool result (or of a progress line of the call), else, for a foreground agent
// still running, the agent whose transcript starts with the call's prompt.
// nullopt when the ids are unsafe, nothing matches, or the matching meta file's
// transcript is missing.
std::optional<SubagentRef> subagentPathByToolUse(const std::string& projectsDir,
                                                 std::string_view sessionId,
                                                 std::string_view toolUseId);

// The string value of `key` in a raw JSON object; "" when absent or not a string.
std::string stringField(std::string_view rawObject, std::string_view key);

}  // namespace vorby::transcript
