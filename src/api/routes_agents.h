// The endpoints of a session's subagents and workflows: the list of its
// subagents, a subagent's transcript (whole or followed live), a workflow and
// the transcript of one of its agents. GET routes; JSON answers go through
// ctrlJSON, errors are {"error": text}.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

void handleSubagents(Exchange& ex, const Services& svc);
void handleSubtranscript(Exchange& ex, const Services& svc);
void handleSubtranscriptStream(Exchange& ex, const Services& svc);
void handleWorkflow(Exchange& ex, const Services& svc);
void handleWorkflowAgent(Exchange& ex, const Services& svc);
void handleWorkflowAgentStream(Exchange& ex, const Services& svc);

}  // namespace vorby::api
