#include "api/routes_agents.h"

#include <algorithm>

#include "api/routes_transcript.h"
#include "base/text.h"
#include "http/answer.h"
#include "transcript/agents.h"
#include "transcript/json_out.h"
#include "transcript/transcript.h"
#include "transcript/workflow.h"

namespace vorby::api {

namespace tx = transcript;

namespace {

// {"cursor":N,...,"items":[...]} of the steps read from `since`; the rest of
// the object (between cursor and items, keys in ascending order) comes from `middle`.
void answerSteps(Exchange& ex, const std::string& path, const std::string& middle,
                 const std::string& after) {
  int64_t since = std::max<int64_t>(0, queryInt64(ex.query("since")));
  auto r = tx::readTranscriptSteps(path, since);
  if (!r) return ctrlError(ex, r.error());
  std::string body = "{\"cursor\":";
  tx::appendInt(body, r->cursor);
  body += middle;
  if (middle.find("firstCursor") != std::string::npos) tx::appendInt(body, since);
  body += ",\"hasMore\":false,\"items\":[";
  for (size_t i = 0; i < r->steps.size(); ++i) {
    if (i > 0) body.push_back(',');
    tx::appendJSON(body, r->steps[i].Item);
  }
  body += "]" + after + "}\n";
  ctrlText(ex, http::status::ok, kJSONContentType, std::move(body));
}

}  // namespace

void handleSubagents(Exchange& ex, const Services& svc) {
  std::string sid = ex.query("sid");
  if (trimSpace(sid).empty()) return ctrlErr(ex, http::status::bad_request, "sid required");
  auto agents = tx::scanRunningAgents(svc.claude.projects, sid);
  if (!agents) {
    if (agents.error().kind == ErrorKind::notFound)
      return ctrlErr(ex, http::status::not_found, "session not found");
    return ctrlError(ex, agents.error());
  }
  ojson list = ojson::array();
  for (const auto& a : *agents) list.push_back(tx::toJSON(a));
  ctrlJSON(ex, http::status::ok, list);
}

void handleSubtranscript(Exchange& ex, const Services& svc) {
  auto ref = tx::subagentPathByToolUse(svc.claude.projects, ex.query("sid"), ex.query("toolUseId"));
  if (!ref) return ctrlErr(ex, http::status::not_found, "subagent not found");
  ojson meta;
  meta["agentType"] = ref->agentType;
  meta["description"] = ref->description;
  meta["agentId"] = ref->agentId;
  answerSteps(ex, ref->path, "", ",\"meta\":" + encodeJSON(meta));
}

void handleSubtranscriptStream(Exchange& ex, const Services& svc) {
  auto ref = tx::subagentPathByToolUse(svc.claude.projects, ex.query("sid"), ex.query("toolUseId"));
  if (!ref) return ctrlErr(ex, http::status::not_found, "subagent not found");
  streamTranscript(ex, ref->path);
}

void handleWorkflow(Exchange& ex, const Services& svc) {
  std::string sid = ex.query("sid");
  std::string runId = ex.query("runId");
  if (runId.empty())
    runId = tx::workflowRunIdByToolUse(svc.claude.projects, sid, ex.query("toolUseId"));
  std::string path = tx::workflowSummaryPath(svc.claude.projects, sid, runId);
  if (path.empty()) return ctrlErr(ex, http::status::not_found, "workflow not found");
  auto summary = tx::readWorkflowSummary(path);
  if (!summary) return ctrlErr(ex, http::status::internal_server_error, "bad workflow summary");
  ctrlJSON(ex, http::status::ok, tx::toJSON(*summary));
}

void handleWorkflowAgent(Exchange& ex, const Services& svc) {
  std::string path = tx::workflowAgentPath(svc.claude.projects, ex.query("sid"), ex.query("runId"),
                                           ex.query("agentId"));
  if (path.empty()) return ctrlErr(ex, http::status::not_found, "workflow agent not found");
  answerSteps(ex, path, ",\"firstCursor\":", "");
}

void handleWorkflowAgentStream(Exchange& ex, const Services& svc) {
  std::string path = tx::workflowAgentPath(svc.claude.projects, ex.query("sid"), ex.query("runId"),
                                           ex.query("agentId"));
  if (path.empty()) return ctrlErr(ex, http::status::not_found, "workflow agent not found");
  streamTranscript(ex, path);
}

}  // namespace vorby::api
