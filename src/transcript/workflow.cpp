#include "transcript/workflow.h"

#include <sys/stat.h>

#include "base/json_depth.h"
#include "sys/fs.h"
#include "transcript/agents.h"
#include "transcript/line_reader.h"
#include "transcript/ondemand.h"
#include "transcript/transcript.h"

namespace vorby::transcript {

using namespace od;

namespace {

constexpr int64_t kMaxSummaryBytes = 64 << 20;  // a summary is small; refuse absurd files

bool existsNotDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Typed reads from a decoded summary: a missing key or null keeps the zero
// value; any other type is a malformed summary.
bool getStr(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool getInt(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
    out = it->get<int64_t>();
    return true;
  }
  return false;
}

bool getArray(const json& o, const char* key, const json** out) {
  *out = nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  *out = &*it;
  return true;
}

// Reads a string member into dst; other types leave it as it is.
error_code stringMember(ondemand::field& f, std::string_view& dst) {
  ondemand::value v = f.value();
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  return t == ondemand::json_type::string ? v.get_string().get(dst) : SUCCESS;
}

std::string workflowRunIdPadded(std::string_view text, std::string_view toolUseId) {
  std::string_view status, runId;
  bool tuObject = false, matches = false;
  // Whether a message's content blocks answer the call: one is its tool result.
  auto readContent = [&](ondemand::value content) -> error_code {
    matches = false;
    bool notBlocks = false;
    auto e = forEachBlock(content, NonObject::stop, &notBlocks, [&](ondemand::object& b) {
      std::string_view type, id;
      if (auto e = forEachField(b, [&](ondemand::field& h) -> error_code {
            if (keyIs(h, "type")) return stringMember(h, type);
            if (keyIs(h, "tool_use_id")) return stringMember(h, id);
            return SUCCESS;
          }))
        return e;
      if (type == "tool_result" && id == toolUseId) matches = true;
      return SUCCESS;
    });
    if (notBlocks) matches = false;  // not an array of blocks
    return e;
  };
  bool ok = forEachLineField(text, [&](ondemand::field& f) -> error_code {
    if (keyIs(f, "toolUseResult")) {
      ondemand::value v = f.value();
      ondemand::json_type t;
      if (auto e = v.type().get(t)) return e;
      tuObject = t == ondemand::json_type::object;
      status = runId = {};
      return forEachField(v, [&](ondemand::field& g) -> error_code {
        if (keyIs(g, "status")) return stringMember(g, status);
        if (keyIs(g, "runId")) return stringMember(g, runId);
        return SUCCESS;
      });
    }
    if (keyIs(f, "message")) {
      return forEachField(f.value(), [&](ondemand::field& g) -> error_code {
        return keyIs(g, "content") ? readContent(g.value()) : SUCCESS;
      });
    }
    return SUCCESS;
  });
  if (!ok || !tuObject || status != "async_launched" || runId.empty() || !matches) return "";
  return std::string(runId);
}

}  // namespace

ojson toJSON(const wfSummary& s) {
  ojson j;
  j["name"] = s.name;
  j["summary"] = s.summary;
  j["status"] = s.status;
  j["durationMs"] = s.durationMs;
  j["startTime"] = s.startTime;
  j["defaultModel"] = s.defaultModel;
  j["agentCount"] = s.agentCount;
  j["totalTokens"] = s.totalTokens;
  j["totalToolCalls"] = s.totalToolCalls;
  j["phases"] = ojson::array();
  for (const auto& p : s.phases)
    j["phases"].push_back(ojson{{"index", p.index}, {"title", p.title}});
  j["agents"] = ojson::array();
  for (const auto& a : s.agents) {
    ojson o;
    o["agentId"] = a.agentId;
    o["label"] = a.label;
    o["phaseIndex"] = a.phaseIndex;
    o["phaseTitle"] = a.phaseTitle;
    o["model"] = a.model;
    o["state"] = a.state;
    o["tokens"] = a.tokens;
    o["toolCalls"] = a.toolCalls;
    o["durationMs"] = a.durationMs;
    o["lastToolSummary"] = a.lastToolSummary;
    o["startedAt"] = a.startedAt;
    j["agents"].push_back(std::move(o));
  }
  return j;
}

std::string workflowSummaryPath(const std::string& projectsDir, std::string_view sessionId,
                                std::string_view runId) {
  if (!sys::checkUntrustedName(runId)) return "";
  std::string sub = sessionSubDir(projectsDir, sessionId);
  if (sub.empty()) return "";
  auto path = sys::joinConfined(sys::joinPath(sub, "workflows"), std::string(runId) + ".json");
  if (!path || !existsNotDir(*path)) return "";
  return *path;
}

std::string workflowAgentPath(const std::string& projectsDir, std::string_view sessionId,
                              std::string_view runId, std::string_view agentId) {
  if (!sys::checkUntrustedName(runId) || !sys::checkUntrustedName(agentId)) return "";
  std::string sub = sessionSubDir(projectsDir, sessionId);
  if (sub.empty()) return "";
  auto runDir = sys::joinConfined(sys::joinPath(sub, "subagents/workflows"), runId);
  if (!runDir) return "";
  auto path = sys::joinConfined(*runDir, "agent-" + std::string(agentId) + ".jsonl");
  if (!path || !existsNotDir(*path)) return "";
  return *path;
}

std::string workflowRunIdFromLine(std::string_view line, std::string_view toolUseId) {
  Padded padded(trimLineEnd(line));
  return workflowRunIdPadded(padded.view(), toolUseId);
}

std::string workflowRunIdByToolUse(const std::string& projectsDir, std::string_view sessionId,
                                   std::string_view toolUseId) {
  if (!sys::checkUntrustedName(toolUseId)) return "";
  std::string path = transcriptPath(projectsDir, sessionId);
  if (path.empty()) return "";
  auto fh = FileHandle::open(path);
  if (!fh) return "";
  LineReader reader(fh->fd());
  LineReader::Line line;
  while (reader.next(line)) {
    std::string_view text = trimLineEnd(line.text);
    // Cheap tests first: the launch result names the status and the call.
    if (text.find("async_launched") == std::string_view::npos ||
        text.find(toolUseId) == std::string_view::npos)
      continue;
    if (auto run = workflowRunIdPadded(text, toolUseId); !run.empty()) return run;
  }
  return "";
}

std::optional<wfSummary> readWorkflowSummary(const std::string& path) {
  auto text = sys::readRegularFile(path, kMaxSummaryBytes);
  if (!text) return std::nullopt;
  json j = parseJsonLimited(*text, path).value_or(json());
  if (!j.is_object()) return std::nullopt;
  wfSummary s;
  const json* phases = nullptr;
  const json* progress = nullptr;
  if (!getStr(j, "workflowName", s.name) || !getStr(j, "summary", s.summary) ||
      !getStr(j, "status", s.status) || !getInt(j, "durationMs", s.durationMs) ||
      !getInt(j, "startTime", s.startTime) || !getStr(j, "defaultModel", s.defaultModel) ||
      !getInt(j, "agentCount", s.agentCount) || !getInt(j, "totalTokens", s.totalTokens) ||
      !getInt(j, "totalToolCalls", s.totalToolCalls) || !getArray(j, "phases", &phases) ||
      !getArray(j, "workflowProgress", &progress))
    return std::nullopt;
  if (phases) {
    int n = 0;
    for (const auto& p : *phases) {
      if (!p.is_object() && !p.is_null()) return std::nullopt;
      wfPhase ph{++n, ""};
      if (p.is_object() && !getStr(p, "title", ph.title)) return std::nullopt;
      s.phases.push_back(std::move(ph));
    }
  }
  if (progress) {
    for (const auto& p : *progress) {
      if (!p.is_object() && !p.is_null()) return std::nullopt;
      if (!p.is_object()) continue;
      std::string type;
      wfAgent a;
      if (!getStr(p, "type", type) || !getStr(p, "agentId", a.agentId) ||
          !getStr(p, "label", a.label) || !getInt(p, "phaseIndex", a.phaseIndex) ||
          !getStr(p, "phaseTitle", a.phaseTitle) || !getStr(p, "model", a.model) ||
          !getStr(p, "state", a.state) || !getInt(p, "tokens", a.tokens) ||
          !getInt(p, "toolCalls", a.toolCalls) || !getInt(p, "durationMs", a.durationMs) ||
          !getStr(p, "lastToolSummary", a.lastToolSummary) || !getInt(p, "startedAt", a.startedAt))
        return std::nullopt;
      if (type == "workflow_agent") s.agents.push_back(std::move(a));
    }
  }
  return s;
}

}  // namespace vorby::transcript
