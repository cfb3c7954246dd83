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

std::string workflowRunIdPadded(std::string_view text, std::string_view toolUseId) {
  ondemand::document doc;
  if (iteratePadded(lineParser(), text, doc)) return "";
  ondemand::object obj;
  if (doc.get_object().get(obj)) return "";
  std::string_view status, runId;
  bool tuObject = false, matches = false;
  for (auto field : obj) {
    ondemand::field f;
    if (std::move(field).get(f)) return "";
    if (keyIs(f, "toolUseResult")) {
      ondemand::value v = f.value();
      ondemand::json_type t;
      if (v.type().get(t)) return "";
      tuObject = t == ondemand::json_type::object;
      status = runId = {};
      if (!tuObject) continue;
      ondemand::object o;
      if (v.get_object().get(o)) return "";
      for (auto tf : o) {
        ondemand::field g;
        if (std::move(tf).get(g)) return "";
        std::string_view* dst = keyIs(g, "status") ? &status : keyIs(g, "runId") ? &runId : nullptr;
        if (!dst) continue;
        ondemand::value gv = g.value();
        ondemand::json_type gt;
        if (gv.type().get(gt)) return "";
        if (gt == ondemand::json_type::string && gv.get_string().get(*dst)) return "";
      }
    } else if (keyIs(f, "message")) {
      ondemand::value v = f.value();
      ondemand::json_type t;
      if (v.type().get(t)) return "";
      if (t != ondemand::json_type::object) continue;
      ondemand::object m;
      if (v.get_object().get(m)) return "";
      for (auto mf : m) {
        ondemand::field g;
        if (std::move(mf).get(g)) return "";
        if (!keyIs(g, "content")) continue;
        matches = false;
        ondemand::value cv = g.value();
        ondemand::json_type ct;
        if (cv.type().get(ct)) return "";
        if (ct != ondemand::json_type::array) continue;
        ondemand::array arr;
        if (cv.get_array().get(arr)) return "";
        for (auto elem : arr) {
          ondemand::value ev;
          if (std::move(elem).get(ev)) return "";
          ondemand::json_type et;
          if (ev.type().get(et)) return "";
          if (et != ondemand::json_type::object) {
            matches = false;  // not an array of blocks
            break;
          }
          ondemand::object b;
          if (ev.get_object().get(b)) return "";
          std::string_view type, id;
          for (auto bf : b) {
            ondemand::field h;
            if (std::move(bf).get(h)) return "";
            std::string_view* dst = keyIs(h, "type")          ? &type
                                    : keyIs(h, "tool_use_id") ? &id
                                                              : nullptr;
            if (!dst) continue;
            ondemand::value hv = h.value();
            ondemand::json_type ht;
            if (hv.type().get(ht)) return "";
            if (ht == ondemand::json_type::string && hv.get_string().get(*dst)) return "";
          }
          if (type == "tool_result" && id == toolUseId) matches = true;
        }
      }
    }
  }
  if (!atEnd(doc) || !tuObject || status != "async_launched" || runId.empty() || !matches)
    return "";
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
