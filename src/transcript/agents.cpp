#include "transcript/agents.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/json_depth.h"
#include "base/text.h"
#include "sys/fs.h"
#include "transcript/fold_cache.h"
#include "transcript/line_fields.h"
#include "transcript/line_reader.h"
#include "transcript/ondemand.h"
#include "transcript/transcript.h"
#include "transcript/workflow.h"

namespace vorby::transcript {

using namespace od;

namespace {

// Status words of a task notification that end its agent.
constexpr std::string_view kTerminalStatus[] = {"completed", "failed",    "stopped",    "killed",
                                                "canceled",  "cancelled", "timed_out",  "timeout",
                                                "error",     "aborted",   "interrupted"};

bool isTerminal(std::string_view s) {
  return std::find(std::begin(kTerminalStatus), std::end(kTerminalStatus), s) !=
         std::end(kTerminalStatus);
}

// The text between the first `open` and the next `close` after it, as the lazy
// pattern open(.*?)close finds it on one line; nullopt without a match.
std::optional<std::string_view> firstCapture(std::string_view s, std::string_view open,
                                             std::string_view close) {
  auto a = s.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  auto b = s.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return s.substr(a + open.size(), b - a - open.size());
}

// Every (tool use id, status) of the task notifications in a raw line.
template <class F>
void forEachNotification(std::string_view raw, F f) {
  constexpr std::string_view kOpen = "<task-notification>", kClose = "</task-notification>";
  size_t pos = 0;
  while (true) {
    auto a = raw.find(kOpen, pos);
    if (a == std::string_view::npos) return;
    auto b = raw.find(kClose, a + kOpen.size());
    if (b == std::string_view::npos) return;
    std::string_view body = raw.substr(a + kOpen.size(), b - a - kOpen.size());
    auto id = firstCapture(body, "<tool-use-id>", "</tool-use-id>");
    auto status = firstCapture(body, "<status>", "</status>");
    f(id.value_or(""), status.value_or(""));
    pos = b + kClose.size();
  }
}

struct Block {
  std::string_view type, id, name, toolUseId, subagentType, description;
};

error_code lenient(ondemand::value v, std::string_view& out) {
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != ondemand::json_type::string) {
    out = {};
    return SUCCESS;
  }
  return v.get_string().get(out);
}

error_code readInput(ondemand::value v, Block& b) {
  return forEachField(v, [&](ondemand::field& f) -> error_code {
    if (keyIs(f, "subagent_type")) return lenient(f.value(), b.subagentType);
    if (keyIs(f, "description")) return lenient(f.value(), b.description);
    return SUCCESS;
  });
}

error_code readContent(ondemand::value v, std::vector<Block>& blocks) {
  bool notBlocks = false;
  auto e = forEachBlock(v, NonObject::stop, &notBlocks, [&](ondemand::object& o) -> error_code {
    Block b;
    if (auto e = forEachField(o, [&](ondemand::field& f) -> error_code {
          if (keyIs(f, "type")) return lenient(f.value(), b.type);
          if (keyIs(f, "id")) return lenient(f.value(), b.id);
          if (keyIs(f, "name")) return lenient(f.value(), b.name);
          if (keyIs(f, "tool_use_id")) return lenient(f.value(), b.toolUseId);
          if (keyIs(f, "input")) return readInput(f.value(), b);
          return SUCCESS;
        }))
      return e;
    blocks.push_back(b);
    return SUCCESS;
  });
  if (notBlocks) blocks.clear();  // not an array of objects: no blocks
  return e;
}

// Takes the content's blocks and the tool result record out of the line's one pass.
struct AgentReader {
  std::vector<Block> blocks;
  bool tuObject = false;
  std::string_view status, runId, summary;

  error_code content(ondemand::value v) {
    blocks.clear();
    return readContent(v, blocks);
  }
  error_code toolUseResult(ondemand::value v) {
    ondemand::json_type t;
    if (auto e = v.type().get(t)) return e;
    tuObject = t == ondemand::json_type::object;
    status = runId = summary = {};
    return forEachField(v, [&](ondemand::field& f) -> error_code {
      if (keyIs(f, "status")) return lenient(f.value(), status);
      if (keyIs(f, "runId")) return lenient(f.value(), runId);
      if (keyIs(f, "summary")) return lenient(f.value(), summary);
      return SUCCESS;
    });
  }
};

}  // namespace

ojson toJSON(const runningAgent& a) {
  ojson j;
  j["toolUseId"] = a.toolUseId;
  j["agentType"] = a.agentType;
  j["description"] = a.description;
  j["startedAt"] = a.startedAt;
  if (!a.kind.empty()) j["kind"] = a.kind;
  if (!a.runId.empty()) j["runId"] = a.runId;
  return j;
}

void AgentTracker::addLine(std::string_view line) {
  Padded padded(trimLineEnd(line));
  addPaddedLine(padded.view());
}

void AgentTracker::addPaddedLine(std::string_view line) {
  std::string_view text = trimLineEnd(line);
  if (trimSpace(text).empty()) return;
  // Only lines with tool calls, tool results or notifications can matter.
  bool notification = text.find("<task-notification>") != std::string_view::npos;
  if (!notification && text.find("tool_use") == std::string_view::npos) return;
  LineFields l;
  AgentReader r;
  if (!decodeLine(text, 0, l, r)) return;
  if (!l.hasContent) r.blocks.clear();  // an earlier message's content was replaced

  if (l.type == "assistant" && l.hasMessage) {
    for (const auto& b : r.blocks) {
      if (b.type != "tool_use" || b.id.empty()) continue;
      if (b.name != "Workflow" && b.name != "Agent" && b.name != "Task") continue;
      std::string id(b.id);
      if (!regs_.contains(id)) order_.push_back(id);
      regs_[id] = subAgentReg{std::string(b.subagentType), std::string(b.description),
                              std::string(l.timestamp), b.name == "Workflow" ? "workflow" : "", ""};
    }
  }
  if (l.type != "assistant" && notification) {
    forEachNotification(text, [&](std::string_view id, std::string_view status) {
      if (!id.empty() && isTerminal(status)) finished_.insert(std::string(id));
    });
  }
  if (l.type == "user" && l.hasMessage) {
    if (r.status != "async_launched") {
      for (const auto& b : r.blocks)
        if (b.type == "tool_result" && !b.toolUseId.empty())
          finished_.insert(std::string(b.toolUseId));
    } else if (!r.runId.empty()) {
      for (const auto& b : r.blocks) {
        if (b.type != "tool_result" || b.toolUseId.empty()) continue;
        auto it = regs_.find(std::string(b.toolUseId));
        if (it == regs_.end() || it->second.kind != "workflow") continue;
        it->second.runID = r.runId;
        if (it->second.description.empty()) it->second.description = r.summary;
      }
    }
  }
}

std::vector<runningAgent> AgentTracker::running() const {
  std::vector<runningAgent> out;
  for (const auto& id : order_) {
    if (finished_.contains(id)) continue;
    const auto& r = regs_.at(id);
    out.push_back(runningAgent{id, r.agentType, r.description, r.startedAt, r.kind, r.runID});
  }
  std::stable_sort(out.begin(), out.end(), [](const runningAgent& a, const runningAgent& b) {
    return a.startedAt < b.startedAt;
  });
  return out;
}

Result<std::vector<runningAgent>> scanRunningAgents(const std::string& projectsDir,
                                                    std::string_view sessionId) {
  auto found = locateTranscript(projectsDir, sessionId);
  if (!found) return std::unexpected(found.error());
  const std::string& path = *found;
  if (path.empty()) return failAs(ErrorKind::notFound, "transcript: file does not exist");
  // The UI polls the running agents of the session it shows.
  static FoldCache<AgentTracker> cache(16);
  auto tracker =
      cache.fold(path, [](AgentTracker& t, std::string_view line) { t.addPaddedLine(line); });
  if (!tracker) return std::unexpected(tracker.error());
  std::vector<runningAgent> running = tracker->running();
  // A workflow that ran to its end says so in its own summary file, also when the session's
  // transcript never got the notification that would have told (a session that stopped first):
  // without this check a finished workflow stays "running" for good.
  std::erase_if(running, [&](const runningAgent& a) {
    if (a.kind != "workflow" || a.runId.empty()) return false;
    std::string summary = workflowSummaryPath(projectsDir, sessionId, a.runId);
    if (summary.empty()) return false;
    auto wf = readWorkflowSummary(summary);
    return wf && isTerminal(wf->status);
  });
  return running;
}

std::vector<runningAgent> scanRunningAgentsFromLines(const std::vector<std::string>& lines) {
  AgentTracker tracker;
  for (const auto& l : lines) tracker.addLine(l);
  return tracker.running();
}

std::string sessionSubDir(const std::string& projectsDir, std::string_view sessionId) {
  if (!sys::checkUntrustedName(sessionId)) return "";
  std::string path = transcriptPath(projectsDir, sessionId);
  if (path.empty()) return "";
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  auto sub = sys::joinConfined(dir, sessionId);
  return sub ? *sub : "";
}

std::string stringField(std::string_view rawObject, std::string_view key) {
  json j = parseJsonLimited(rawObject, "transcript line").value_or(json());
  if (!j.is_object()) return "";
  auto it = j.find(std::string(key));
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

namespace {

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string jsonString(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// What the parent's transcript tells about one agent call.
struct CallLink {
  std::string agentId;                         // from the call's tool result or a progress line
  std::string prompt, agentType, description;  // from the call's input
};

bool holdsResultFor(const json& line, std::string_view toolUseId) {
  auto msg = line.find("message");
  if (msg == line.end() || !msg->is_object()) return false;
  auto content = msg->find("content");
  if (content == msg->end() || !content->is_array()) return false;
  for (const auto& b : *content)
    if (b.is_object() && jsonString(b, "type") == "tool_result" &&
        jsonString(b, "tool_use_id") == toolUseId)
      return true;
  return false;
}

// Reads the parent's transcript for the lines that name the call: the call itself (its
// prompt), the user line that carries its tool_result (`toolUseResult.agentId`: written when a
// foreground agent ends and at once for one launched in the background) and progress lines
// (`parentToolUseID` with `data.agentId`, written while an agent runs by versions that stream
// its progress into the parent).
CallLink readCallLink(const std::string& transcript, std::string_view toolUseId) {
  CallLink out;
  auto fh = FileHandle::open(transcript);
  if (!fh) return out;
  LineReader reader(fh->fd());
  LineReader::Line line;
  while (reader.next(line)) {
    std::string_view text = trimLineEnd(line.text);
    if (text.find(toolUseId) == std::string_view::npos) continue;
    json j = parseJsonLimited(text, transcript).value_or(json());
    if (!j.is_object()) continue;
    std::string type = jsonString(j, "type");
    if (type == "assistant") {
      auto msg = j.find("message");
      if (msg == j.end() || !msg->is_object()) continue;
      auto content = msg->find("content");
      if (content == msg->end() || !content->is_array()) continue;
      for (const auto& b : *content) {
        if (!b.is_object() || jsonString(b, "type") != "tool_use" ||
            jsonString(b, "id") != toolUseId)
          continue;
        auto input = b.find("input");
        if (input == b.end() || !input->is_object()) continue;
        out.prompt = jsonString(*input, "prompt");
        out.agentType = jsonString(*input, "subagent_type");
        out.description = jsonString(*input, "description");
      }
    } else if (type == "user" && out.agentId.empty()) {
      auto tur = j.find("toolUseResult");
      if (tur == j.end() || !tur->is_object() || !holdsResultFor(j, toolUseId)) continue;
      out.agentId = jsonString(*tur, "agentId");
    } else if (type == "progress" && out.agentId.empty()) {
      auto data = j.find("data");
      if (jsonString(j, "parentToolUseID") != toolUseId || data == j.end() || !data->is_object())
        continue;
      out.agentId = jsonString(*data, "agentId");
    }
  }
  return out;
}

// The first user message of a subagent transcript: the prompt it was started with.
std::string firstPrompt(const std::string& path) {
  auto fh = FileHandle::open(path);
  if (!fh) return {};
  LineReader reader(fh->fd());
  LineReader::Line line;
  while (reader.next(line)) {
    json j = parseJsonLimited(trimLineEnd(line.text), path).value_or(json());
    if (!j.is_object() || jsonString(j, "type") != "user") continue;
    auto msg = j.find("message");
    if (msg == j.end() || !msg->is_object()) continue;
    auto content = msg->find("content");
    if (content == msg->end()) continue;
    std::string prompt;
    if (content->is_string()) {
      prompt = content->get<std::string>();
    } else if (content->is_array()) {
      for (const auto& b : *content)
        if (b.is_object() && jsonString(b, "type") == "text") prompt += jsonString(b, "text");
    }
    return prompt;
  }
  return "";
}

// The subagent of a call whose meta file does not name it, found through the links Claude Code
// writes: the agent id that the parent's transcript gives for the call, else (a foreground agent
// still running, in versions without progress lines) the transcript in `dir` that starts with the
// call's prompt (its file, like the agentId in its lines, names the agent).
std::optional<SubagentRef> subagentByLink(const std::string& dir, const std::string& transcript,
                                          std::string_view toolUseId,
                                          const std::vector<std::string>& agentFiles) {
  CallLink link = readCallLink(transcript, toolUseId);
  std::string agentId = link.agentId;
  if (agentId.empty() && !link.prompt.empty()) {
    for (const auto& name : agentFiles) {
      if (firstPrompt(dir + "/" + name) != link.prompt) continue;
      agentId = name.substr(6, name.size() - 6 - 6);  // "agent-" … ".jsonl"
      break;
    }
  }
  if (agentId.empty() || !sys::checkUntrustedName(agentId)) return std::nullopt;
  std::string path = dir + "/agent-" + agentId + ".jsonl";
  if (!isFile(path)) return std::nullopt;
  SubagentRef ref{path, link.agentType, link.description, agentId};
  // The meta file, when there is one, names the agent as the Task list shows it.
  if (auto text = sys::readRegularFile(dir + "/agent-" + agentId + ".meta.json", 1 << 20)) {
    json meta = parseJsonLimited(*text, "agent meta file").value_or(json());
    if (meta.is_object()) {
      if (auto t = jsonString(meta, "agentType"); !t.empty()) ref.agentType = t;
      if (auto d = jsonString(meta, "description"); !d.empty()) ref.description = d;
    }
  }
  return ref;
}

}  // namespace

std::optional<SubagentRef> subagentPathByToolUse(const std::string& projectsDir,
                                                 std::string_view sessionId,
                                                 std::string_view toolUseId) {
  if (!sys::checkUntrustedName(sessionId) || !sys::checkUntrustedName(toolUseId))
    return std::nullopt;
  std::string sub = sessionSubDir(projectsDir, sessionId);
  if (sub.empty()) return std::nullopt;
  std::string dir = sub + "/subagents";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names, agentFiles;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with("agent-") && name.ends_with(".meta.json") &&
        name.size() > std::string_view("agent-.meta.json").size() - 1)
      names.emplace_back(name);
    else if (name.starts_with("agent-") && name.ends_with(".jsonl") &&
             name.size() > std::string_view("agent-.jsonl").size())
      agentFiles.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::sort(agentFiles.begin(), agentFiles.end());
  constexpr std::string_view kPrefix = "agent-", kSuffix = ".meta.json";
  for (const auto& name : names) {
    if (name.size() < kPrefix.size() + kSuffix.size()) continue;
    std::string metaPath = dir + "/" + name;
    struct stat st;
    if (::stat(metaPath.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    auto text = sys::readRegularFile(metaPath, 1 << 20);
    if (!text) continue;
    json meta = parseJsonLimited(*text, metaPath).value_or(json());
    if (!meta.is_object()) continue;
    auto str = [&](const char* key, std::string& out) {
      auto it = meta.find(key);
      if (it == meta.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      out = it->get<std::string>();
      return true;
    };
    SubagentRef ref;
    std::string metaToolUse;
    if (!str("agentType", ref.agentType) || !str("description", ref.description) ||
        !str("toolUseId", metaToolUse))
      continue;
    if (metaToolUse != toolUseId) continue;
    ref.agentId = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    std::string transcript = dir + "/agent-" + ref.agentId + ".jsonl";
    if (::stat(transcript.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
    ref.path = transcript;
    return ref;
  }
  // Claude Code's own meta files hold no toolUseId: no meta file named the call.
  return subagentByLink(dir, transcriptPath(projectsDir, sessionId), toolUseId, agentFiles);
}

}  // namespace vorby::transcript
