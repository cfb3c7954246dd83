// The edits of files that belong to the user: the SessionStart hook in Claude
// Code's settings and the folder-trust flag in its user file. The input is the
// file's text. An edit touches its own key and nothing else, and what it
// writes parses again.
#include <string>

#include "base/json_depth.h"
#include "base/json_exact.h"
#include "claude/session_hook.h"
#include "claude/trust.h"
#include "fuzz/fuzz_check.h"

using vorby::json;

namespace {

const std::string kCommand = "\"/opt/vorby/bin/vorby\" panemap-hook";

// The document without what the hook edit may change: hooks.SessionStart, or
// hooks itself when the original had none.
json lessHook(json doc, const json& original) {
  if (original.contains("hooks") && original["hooks"].is_object()) {
    doc["hooks"].erase("SessionStart");
  } else {
    doc.erase("hooks");
  }
  return doc;
}

// A value of hooks or hooks.SessionStart that is there, not null, and of another type.
bool otherShape(const json& doc) {
  auto h = doc.find("hooks");
  if (h == doc.end() || h->is_null()) return false;
  if (!h->is_object()) return true;
  auto s = h->find("SessionStart");
  return s != h->end() && !s->is_null() && !s->is_array();
}

void hook(std::string_view text) {
  auto parsed = vorby::parseKeepingNumbers(text);
  if (vorby::jsonDepth(text) > vorby::kMaxJsonDepth)
    FUZZ_CHECK(!parsed, "a document nested deeper than the limit is refused");
  if (!parsed || !parsed->is_object()) return;
  // Existing hook executables exist when their path's length is even: both
  // answers get explored.
  auto exists = [](const std::string& p) { return p.size() % 2 == 0; };
  json doc = *parsed;
  auto put = vorby::claude::putSessionHook(doc, kCommand, exists);
  FUZZ_CHECK(put.has_value() != otherShape(*parsed),
             "only hooks or SessionStart of another type refuse the edit");
  if (!put) {
    FUZZ_CHECK(doc == *parsed, "a refused document is unchanged");
    return;
  }
  bool changed = *put;
  if (!changed) {
    FUZZ_CHECK(doc == *parsed, "a document left alone is unchanged");
    return;
  }
  FUZZ_CHECK(lessHook(doc, *parsed) == lessHook(*parsed, *parsed),
             "the hook edit keeps every other key");
  const json& list = doc["hooks"]["SessionStart"];
  bool found = false;
  for (const auto& group : list) {
    if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
    for (const auto& h : group["hooks"])
      found = found || (h.is_object() && h.contains("command") && h["command"] == kCommand);
  }
  FUZZ_CHECK(found, "the edit leaves an entry running the command");
  auto out = vorby::dumpKeepingNumbers(doc, 2);
  if (!out) return;  // invalid UTF-8 the parser let through would be its own fault
  auto again = vorby::parseKeepingNumbers(*out);
  FUZZ_CHECK(again && *again == doc, "the written settings read back the same");
  json twice = *again;
  auto again2 = vorby::claude::putSessionHook(twice, kCommand, exists);
  FUZZ_CHECK(again2 && !*again2, "a second edit changes nothing");
}

void trust(std::string_view text) {
  const std::string dir = "/home/u/project";
  auto edited = vorby::claude::withFolderTrusted(text, dir);
  if (vorby::jsonDepth(text) > vorby::kMaxJsonDepth)
    FUZZ_CHECK(!edited, "a document nested deeper than the limit is left alone");
  if (!edited || !*edited) return;
  const std::string& out = **edited;
  json before = json::parse(text, nullptr, false), after = json::parse(out, nullptr, false);
  FUZZ_CHECK(before.is_object() && after.is_object(), "only an object is edited, into one");
  FUZZ_CHECK(after["projects"][dir]["hasTrustDialogAccepted"] == true, "the folder is trusted");
  json a = after, b = before;
  a["projects"][dir].erase("hasTrustDialogAccepted");
  if (!b.contains("projects") || !b["projects"].is_object()) b["projects"] = json::object();
  if (!b["projects"].contains(dir) || !b["projects"][dir].is_object())
    b["projects"][dir] = json::object();
  b["projects"][dir].erase("hasTrustDialogAccepted");
  FUZZ_CHECK(a == b, "the trust edit keeps every other key");
  auto again = vorby::claude::withFolderTrusted(out, dir);
  FUZZ_CHECK(again && !*again, "a second edit changes nothing");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vorby::fuzz::asText(data, size);
  hook(in);
  trust(in);
  return 0;
}
