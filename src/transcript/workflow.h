// Workflow runs: their summary files and the transcripts of their agents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace vorby::transcript {

struct wfPhase {
  int index = 0;  // from 1
  std::string title;
};

struct wfAgent {
  std::string agentId, label;
  int64_t phaseIndex = 0;
  std::string phaseTitle, model, state;
  int64_t tokens = 0, toolCalls = 0, durationMs = 0;
  std::string lastToolSummary;
  int64_t startedAt = 0;
};

struct wfSummary {
  std::string name, summary, status;
  int64_t durationMs = 0, startTime = 0;
  std::string defaultModel;
  int64_t agentCount = 0, totalTokens = 0, totalToolCalls = 0;
  std::vector<wfPhase> phases;
  std::vector<wfAgent> agents;
};
// Keys in field order; "phases" and "agents" are arrays, never null.
ojson toJSON(const wfSummary& s);

// <session folder>/workflows/<runId>.json when the run id is safe and the file
// exists and is no directory; "" otherwise.
std::string workflowSummaryPath(const std::string& projectsDir, std::string_view sessionId,
                                std::string_view runId);

// <session folder>/subagents/workflows/<runId>/agent-<agentId>.jsonl when both
// ids are safe and the file exists and is no directory; "" otherwise.
std::string workflowAgentPath(const std::string& projectsDir, std::string_view sessionId,
                              std::string_view runId, std::string_view agentId);

// The run id that a Workflow tool call's background launch reported, searched
// in the session's transcript; "" when none.
std::string workflowRunIdByToolUse(const std::string& projectsDir, std::string_view sessionId,
                                   std::string_view toolUseId);

// The run id of one line when it is the background-launch result of the tool
// call `toolUseId`; "" otherwise.
std::string workflowRunIdFromLine(std::string_view line, std::string_view toolUseId);

// Reads a summary file; nullopt when it cannot be read or does not parse into
// the summary's shape.
std::optional<wfSummary> readWorkflowSummary(const std::string& path);

}  // namespace vorby::transcript
