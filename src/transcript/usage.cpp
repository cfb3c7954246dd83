#include "transcript/usage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <unordered_map>

#include "base/byte_finder.h"
#include "base/json_depth.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "base/thread.h"
#include "sys/fs.h"
#include "transcript/line_fields.h"
#include "transcript/line_reader.h"
#include "transcript/ondemand.h"
#include "transcript/parallel_read.h"
#include "transcript/projects_listing.h"

namespace vorby::transcript {

namespace {

// A message's usage as the lines of one transcript give it.
struct UsageLine {
  std::string_view type, timestamp, requestId, cwd, aiTitle;
  std::string_view msgId, model;
  bool hasUsage = false;
  int64_t in = 0, out = 0, cacheWrite = 0, cacheWrite1h = 0, cacheRead = 0;
};

// "cache_creation": {"ephemeral_5m_input_tokens": …, "ephemeral_1h_input_tokens": …}, the
// split of cache_creation_input_tokens by how long the writes last.
od::error_code readCacheCreation(od::ondemand::value v, UsageLine& u) {
  using namespace od;
  ondemand::json_type t;
  if (auto e = v.type().get(t)) return e;
  if (t != ondemand::json_type::object) return SUCCESS;
  return forEachField(v, [&](ondemand::field& f) -> error_code {
    if (!keyIs(f, "ephemeral_1h_input_tokens")) return SUCCESS;
    if (auto e = getIntOrNull(f.value(), u.cacheWrite1h)) return e;
    u.cacheWrite1h = std::max<int64_t>(u.cacheWrite1h, 0);
    return SUCCESS;
  });
}

od::error_code readUsageObject(od::ondemand::value v, UsageLine& u) {
  using namespace od;
  ondemand::object o;
  if (auto e = v.get_object().get(o)) return e;
  u.hasUsage = true;
  for (auto field : o) {
    ondemand::field f;
    if (auto e = std::move(field).get(f)) return e;
    if (keyIs(f, "cache_creation")) {
      if (auto e = readCacheCreation(f.value(), u)) return e;
      continue;
    }
    int64_t* target = keyIs(f, "input_tokens")                  ? &u.in
                      : keyIs(f, "output_tokens")               ? &u.out
                      : keyIs(f, "cache_creation_input_tokens") ? &u.cacheWrite
                      : keyIs(f, "cache_read_input_tokens")     ? &u.cacheRead
                                                                : nullptr;
    if (!target) continue;
    if (auto e = getIntOrNull(f.value(), *target)) return e;
    *target = std::max<int64_t>(*target, 0);
  }
  return SUCCESS;
}

od::error_code readMessage(od::ondemand::value v, UsageLine& u) {
  using namespace od;
  return forEachField(v, [&](ondemand::field& f) -> error_code {
    if (keyIs(f, "id")) return getStringOrNull(f.value(), u.msgId);
    if (keyIs(f, "model")) return getStringOrNull(f.value(), u.model);
    if (keyIs(f, "usage")) {
      ondemand::value x = f.value();
      ondemand::json_type xt;
      if (auto e = x.type().get(xt)) return e;
      if (xt == ondemand::json_type::object) return readUsageObject(x, u);
    }
    return SUCCESS;
  });
}

bool decodeUsageLine(std::string_view text, UsageLine& u) {
  using namespace od;
  u = UsageLine{};
  return forEachLineField(text, [&](ondemand::field& f) -> error_code {
    if (keyIs(f, "type")) return getStringOrNull(f.value(), u.type);
    if (keyIs(f, "timestamp")) return getStringOrNull(f.value(), u.timestamp);
    if (keyIs(f, "requestId")) return getStringOrNull(f.value(), u.requestId);
    if (keyIs(f, "cwd")) return getStringOrNull(f.value(), u.cwd);
    if (keyIs(f, "aiTitle")) return getStringOrNull(f.value(), u.aiTitle);
    if (keyIs(f, "message")) return readMessage(f.value(), u);
    return SUCCESS;
  });
}

// The keys of the lines worth decoding: a message's usage, the session's folder and title.
bool hasUsageKey(std::string_view text) {
  static const ByteFinder f("\"output_tokens\"");
  return f.in(text);
}
bool hasCwdKey(std::string_view text) {
  static const ByteFinder f("\"cwd\"");
  return f.in(text);
}
bool hasTitleKey(std::string_view text) {
  static const ByteFinder f("\"ai-title\"");
  return f.in(text);
}

// Token figures fit 32 bits per message by far; larger ones are damage.
uint32_t clamp32(int64_t v) { return static_cast<uint32_t>(std::min<int64_t>(v, UINT32_MAX)); }

// One counted message; group and model index its tally's tables.
struct Rec {
  uint32_t in, out, cacheWrite, cacheWrite1h, cacheRead;
  uint32_t group, model;

  // The largest figures of two lines of one message.
  void widen(const Rec& r) {
    in = std::max(in, r.in);
    out = std::max(out, r.out);
    cacheWrite = std::max(cacheWrite, r.cacheWrite);
    cacheWrite1h = std::max(cacheWrite1h, r.cacheWrite1h);
    cacheRead = std::max(cacheRead, r.cacheRead);
  }
};

struct SessionMeta {
  std::string title, cwd;
};

// A project is the first folder its transcript names, which a piece after the
// first cannot know alone: its messages stand in a placeholder group until
// the pieces are joined. Before the piece named a folder, the group is what
// the pieces before it named (none: no folder); after, that or else the
// piece's own.
constexpr std::string_view kFolderBefore{"\0before", 7};
constexpr std::string_view kFolderAfter{"\0after", 6};

// The messages of a piece of the corpus, or of all of it once joined.
struct Tally {
  std::unordered_map<uint64_t, Rec> byId;  // messages with ids, by a hash of the two ids
  std::vector<Rec> anonymous;              // messages without
  std::vector<std::string> groups, models;
  std::unordered_map<std::string, uint32_t> groupIndex, modelIndex;
  std::unordered_map<std::string, SessionMeta> sessions;
  int64_t files = 0, bytes = 0;
  bool busy = false;  // a file's read ended for want of line memory
  std::string cwd;    // a piece's: the first folder its lines name

  static uint32_t intern(std::vector<std::string>& names,
                         std::unordered_map<std::string, uint32_t>& index, std::string_view name) {
    auto [it, fresh] = index.try_emplace(std::string(name), static_cast<uint32_t>(names.size()));
    if (fresh) names.emplace_back(name);
    return it->second;
  }
  uint32_t group(std::string_view name) { return intern(groups, groupIndex, name); }
  uint32_t model(std::string_view name) { return intern(models, modelIndex, name); }
};

struct TranscriptFile {
  std::string path;
  std::string sessionId;  // a subagent's transcript counts for its session
  int64_t size = 0;
};

std::string dayOf(std::string_view ts) {
  auto ns = parseRFC3339(ts);
  if (!ns) return "unknown";
  time_t secs = static_cast<time_t>(*ns / 1000000000 - (*ns % 1000000000 < 0 ? 1 : 0));
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

bool inRange(const UsageQuery& q, std::string_view timestamp) {
  if (q.fromMs <= 0 && q.toMs <= 0) return true;
  auto ns = parseRFC3339(timestamp);
  if (!ns) return false;
  int64_t ms = *ns / 1000000;
  return (q.fromMs <= 0 || ms >= q.fromMs) && (q.toMs <= 0 || ms < q.toMs);
}

std::string groupKey(const UsageQuery& q, const UsageLine& u, const TranscriptFile& tf,
                     const FilePiece& piece, const std::optional<std::string>& cwd) {
  switch (q.group) {
    case UsageGroup::day:
      return dayOf(u.timestamp);
    case UsageGroup::model:
      return std::string(u.model);
    case UsageGroup::project:
      if (piece.first) return cwd.value_or("");
      return std::string(cwd ? kFolderAfter : kFolderBefore);
    case UsageGroup::session:
      return tf.sessionId;
  }
  return "";
}

// Counts a message line in; lines of one message keep the largest figures.
void countLine(const UsageLine& u, std::string_view key, Tally& t) {
  Rec r{clamp32(u.in),         clamp32(u.out),
        clamp32(u.cacheWrite), clamp32(std::min(u.cacheWrite1h, u.cacheWrite)),
        clamp32(u.cacheRead),  t.group(key),
        t.model(u.model)};
  if (u.msgId.empty()) {
    t.anonymous.push_back(r);
    return;
  }
  // Without a request id the message id alone tells the lines of one message apart.
  std::string id;
  id.reserve(u.msgId.size() + u.requestId.size() + 1);
  id.append(u.msgId).push_back('\x1f');
  id.append(u.requestId);
  auto [it, fresh] = t.byId.try_emplace(std::hash<std::string>{}(id), r);
  if (!fresh) it->second.widen(r);
}

Tally readPiece(const TranscriptFile& tf, const FilePiece& piece, const UsageQuery& q,
                std::stop_token stop, const LineMemory& lines) {
  Tally t;
  auto fh = FileHandle::open(tf.path);
  if (!fh) return t;
  PieceLines reader(fh->fd(), piece, lines);
  LineReader::Line line;
  UsageLine u;
  std::optional<std::string> cwd;
  std::string title;
  while (reader.next(line)) {
    if (stop.stop_requested()) break;
    if (!line.complete || line.oversized) continue;
    std::string_view text = trimLineEnd(line.text);
    if (text.empty()) continue;
    // Only assistant lines carry usage; the session's folder and title come
    // from short lines.
    bool usage = hasUsageKey(text);
    bool context = text.size() <= 64 * 1024 && ((!cwd && hasCwdKey(text)) || hasTitleKey(text));
    if (!usage && !context) continue;
    od::ParseTurn turn(lines, text.size());
    if (!turn.ok()) {
      t.busy = true;
      break;
    }
    if (!decodeUsageLine(text, u)) continue;
    if (!cwd && !u.cwd.empty()) cwd = std::string(u.cwd);
    if (u.type == "ai-title" && !u.aiTitle.empty()) title = std::string(u.aiTitle);
    if (u.type != "assistant" || !u.hasUsage || u.model == "<synthetic>") continue;
    if (!inRange(q, u.timestamp)) continue;
    countLine(u, groupKey(q, u, tf, piece, cwd), t);
  }
  t.bytes = reader.bytesCovered();
  t.busy = t.busy || endedBusy(reader.reader());
  t.cwd = cwd.value_or("");
  if (q.group == UsageGroup::session) t.sessions[tf.sessionId] = SessionMeta{title, t.cwd};
  return t;
}

// Joins the tallies of the pieces, in corpus order: each message once, with
// the largest figures, in the group of the first line met.
struct TallyJoin {
  Tally all;
  std::string fileCwd;  // the folder the current file's pieces so far named

  void add(const FilePiece& piece, Tally& p) {
    if (piece.first) fileCwd.clear();
    std::vector<uint32_t> groupOf(p.groups.size()), modelOf(p.models.size());
    const std::string& after = fileCwd.empty() ? p.cwd : fileCwd;
    for (size_t i = 0; i < p.groups.size(); ++i)
      groupOf[i] = all.group(p.groups[i] == kFolderBefore  ? fileCwd
                             : p.groups[i] == kFolderAfter ? after
                                                           : p.groups[i]);
    for (size_t i = 0; i < p.models.size(); ++i) modelOf[i] = all.model(p.models[i]);
    auto remap = [&](Rec r) {
      r.group = groupOf[r.group];
      r.model = modelOf[r.model];
      return r;
    };
    for (const auto& [id, r] : p.byId) {
      auto [it, fresh] = all.byId.try_emplace(id, remap(r));
      if (!fresh) it->second.widen(r);
    }
    for (const Rec& r : p.anonymous) all.anonymous.push_back(remap(r));
    for (auto& [sid, m] : p.sessions) {
      SessionMeta& have = all.sessions[sid];
      if (have.cwd.empty()) have.cwd = m.cwd;
      if (!m.title.empty()) have.title = m.title;
    }
    if (fileCwd.empty()) fileCwd = p.cwd;
    if (piece.last) all.files++;
    all.bytes += p.bytes;
    all.busy = all.busy || p.busy;
  }
};

// The transcripts to read, in path order: each session's own and its subagents'.
std::vector<TranscriptFile> transcriptFiles(const std::vector<FileInfo>& listed) {
  std::vector<TranscriptFile> files;
  for (const auto& fi : listed) {
    std::string sid = fi.path.substr(fi.path.rfind('/') + 1);
    sid.resize(sid.size() - 6);  // ".jsonl"
    files.push_back({fi.path, sid, fi.size});
    std::string sub = fi.path.substr(0, fi.path.size() - 6) + "/subagents";
    std::error_code ec;
    std::vector<TranscriptFile> agents;
    for (std::filesystem::directory_iterator it(sub, ec), end; !ec && it != end; it.increment(ec)) {
      std::string p = it->path().string();
      std::error_code sizeEc;
      if (p.ends_with(".jsonl") && it->is_regular_file(sizeEc)) {
        auto size = it->file_size(sizeEc);
        agents.push_back({std::move(p), sid, sizeEc ? 0 : static_cast<int64_t>(size)});
      }
    }
    std::sort(agents.begin(), agents.end(),
              [](const TranscriptFile& a, const TranscriptFile& b) { return a.path < b.path; });
    for (auto& a : agents) files.push_back(std::move(a));
  }
  return files;
}

// Messages held in the tallies of pieces read ahead, at most (some 50 bytes each).
constexpr size_t kMessagesAhead = 256 * 1024;

// Reads every file once, on the spread's workers.
Tally readAll(const std::vector<TranscriptFile>& files, const UsageQuery& q, std::stop_token stop,
              const LineMemory& lines, const ReadSpread& spread) {
  std::vector<int64_t> sizes;
  for (const auto& f : files) sizes.push_back(f.size);
  const std::vector<FilePiece> pieces = piecesOf(sizes, spread);
  const int workers = workersOf(spread);
  TallyJoin join;
  runInOrder<Tally>(
      pieces.size(),
      // Enough pieces ahead that a slow one leaves no worker idle; what their
      // tallies hold is bounded apart, by the messages counted in them.
      {.crew = threadsFor(workers),
       .ahead = 16 * static_cast<size_t>(workers) + 16,
       .heldMost = kMessagesAhead,
       .stop = stop},
      [&](size_t i, std::stop_token st) {
        return readPiece(files[pieces[i].file], pieces[i], q, st, lines);
      },
      [&](size_t i, Tally& t) {
        join.add(pieces[i], t);
        return true;
      },
      [](const Tally& t) { return t.byId.size() + t.anonymous.size(); });
  return std::move(join.all);
}

void addTo(TokenCounts& c, const Rec& r) {
  c.input += r.in;
  c.output += r.out;
  c.cacheWrite += r.cacheWrite;
  c.cacheRead += r.cacheRead;
  c.messages++;
}

void addTo(TokenCounts& c, const TokenCounts& x) {
  c.input += x.input;
  c.output += x.output;
  c.cacheWrite += x.cacheWrite;
  c.cacheRead += x.cacheRead;
  c.messages += x.messages;
}

void putCounts(ojson& o, const TokenCounts& c) {
  o["input"] = c.input;
  o["output"] = c.output;
  o["cache_write"] = c.cacheWrite;
  o["cache_read"] = c.cacheRead;
  o["messages"] = c.messages;
}

ojson costJSON(const std::optional<double>& cost) {
  // Dollars to six places: an estimate needs no more, and the JSON stays short.
  return cost ? ojson(std::round(*cost * 1e6) / 1e6) : ojson(nullptr);
}

// The tokens and cost of one model in one group.
struct Cell {
  TokenCounts counts;
  double cost = 0;
};
using Cells = std::map<std::pair<uint32_t, uint32_t>, Cell>;  // by group and model

// Sums per group and model. Each message is priced on its own, since a
// request's size can decide its rates, and in the order of its id, so that
// the sums of floating-point costs do not depend on how the read was shared.
Cells cellsOf(const Tally& all, const std::vector<const ModelPrice*>& priceOf) {
  Cells cells;
  auto count = [&](const Rec& r) {
    Cell& c = cells[{r.group, r.model}];
    addTo(c.counts, r);
    if (const ModelPrice* p = priceOf[r.model])
      c.cost += messageCost({.input = r.in,
                             .output = r.out,
                             .cacheWrite = r.cacheWrite,
                             .cacheWrite1h = r.cacheWrite1h,
                             .cacheRead = r.cacheRead},
                            *p);
  };
  std::vector<std::pair<uint64_t, Rec>> byId(all.byId.begin(), all.byId.end());
  std::sort(byId.begin(), byId.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [id, r] : byId) count(r);
  for (const Rec& r : all.anonymous) count(r);
  return cells;
}

void addCost(UsageRow& row, const ModelUsage& mu) {
  addTo(row.tokens, mu.tokens);
  if (mu.cost)
    row.cost = row.cost.value_or(0) + *mu.cost;
  else
    row.partial = true;
}

// Days in date order; other groups by tokens, most first.
void sortRows(std::vector<UsageRow>& rows, UsageGroup g) {
  if (g == UsageGroup::day) {
    std::sort(rows.begin(), rows.end(),
              [](const UsageRow& a, const UsageRow& b) { return a.key < b.key; });
  } else {
    std::sort(rows.begin(), rows.end(), [](const UsageRow& a, const UsageRow& b) {
      return a.tokens.all() != b.tokens.all() ? a.tokens.all() > b.tokens.all() : a.key < b.key;
    });
  }
}

// The report of the sums: its rows, its total, and the prices it used.
UsageReport reportOf(const Tally& all, const Cells& cells,
                     const std::vector<const ModelPrice*>& priceOf, const UsageQuery& q,
                     const PriceTable& prices) {
  UsageReport rep;
  rep.group = q.group;
  rep.priceFile = prices.file;
  rep.total.key = "total";
  std::vector<bool> priceUsed(prices.entries.size(), false);
  std::map<std::string, bool> unpriced;
  std::map<uint32_t, UsageRow> rows;
  std::map<std::string, ModelUsage> totalModels;
  for (const auto& [key, cell] : cells) {
    ModelUsage mu{all.models[key.second], cell.counts, std::nullopt};
    if (const ModelPrice* p = priceOf[key.second]) {
      mu.cost = cell.cost;
      priceUsed[static_cast<size_t>(p - prices.entries.data())] = true;
    } else {
      unpriced[mu.model] = true;
    }
    UsageRow& row = rows[key.first];
    row.key = all.groups[key.first];
    addCost(row, mu);
    row.models.push_back(mu);
    ModelUsage& tm = totalModels[mu.model];
    tm.model = mu.model;
    addTo(tm.tokens, mu.tokens);
    if (mu.cost) tm.cost = tm.cost.value_or(0) + *mu.cost;
  }
  for (auto& [model, mu] : totalModels) {
    addCost(rep.total, mu);
    rep.total.models.push_back(mu);
  }
  for (auto& [idx, row] : rows) {
    std::sort(row.models.begin(), row.models.end(),
              [](const ModelUsage& a, const ModelUsage& b) { return a.model < b.model; });
    // A row is partial only when a part of it has no price; a row with no
    // priced part at all has no cost.
    if (row.partial && !row.cost) row.partial = false;
    if (q.group == UsageGroup::session) {
      if (auto it = all.sessions.find(row.key); it != all.sessions.end()) {
        row.cwd = it->second.cwd;
        row.title = it->second.title;
      }
    }
    rep.rows.push_back(std::move(row));
  }
  if (rep.total.partial && !rep.total.cost) rep.total.partial = false;
  sortRows(rep.rows, q.group);
  for (size_t i = 0; i < prices.entries.size(); ++i)
    if (priceUsed[i]) rep.pricesUsed.push_back(prices.entries[i]);
  for (const auto& [m, _] : unpriced) rep.unpriced.push_back(m);
  return rep;
}

}  // namespace

Result<UsageGroup> parseUsageGroup(std::string_view s) {
  for (UsageGroup g :
       {UsageGroup::day, UsageGroup::model, UsageGroup::project, UsageGroup::session})
    if (s == groupName(g)) return g;
  if (s.empty()) return UsageGroup::day;
  return failAs(ErrorKind::invalid, "unknown group {} (day, model, project or session)",
                goQuote(s));
}

std::string_view groupName(UsageGroup g) {
  switch (g) {
    case UsageGroup::day:
      return "day";
    case UsageGroup::model:
      return "model";
    case UsageGroup::project:
      return "project";
    case UsageGroup::session:
      return "session";
  }
  return "day";
}

Result<UsageReport> usageReport(const std::string& projectsDir, const UsageQuery& q,
                                const PriceTable& prices, std::stop_token stop,
                                const LineMemory& lines, const ReadSpread& spread) {
  auto listed = listTranscriptsFrom(projectsDir, q.fromMs);
  if (!listed) return std::unexpected(listed.error());
  Tally all = readAll(transcriptFiles(*listed), q, stop, lines, spread);
  // Figures missing a file's lines would be wrong, not just short.
  if (all.busy && !stop.stop_requested())
    return failAs(ErrorKind::unavailable, "busy: the usage could not read every line in time");
  std::vector<const ModelPrice*> priceOf(all.models.size());
  for (size_t i = 0; i < all.models.size(); ++i) priceOf[i] = prices.find(all.models[i]);
  UsageReport rep = reportOf(all, cellsOf(all, priceOf), priceOf, q, prices);
  rep.files = all.files;
  rep.bytes = all.bytes;
  return rep;
}

ojson toJSON(const UsageReport& r) {
  auto rowJSON = [&](const UsageRow& row) {
    ojson o{{"key", row.key}};
    if (r.group == UsageGroup::session && row.key != "total") {
      o["title"] = row.title;
      o["cwd"] = row.cwd;
    }
    putCounts(o, row.tokens);
    o["cost"] = costJSON(row.cost);
    o["partial"] = row.partial;
    ojson models = ojson::array();
    for (const auto& mu : row.models) {
      ojson m{{"model", mu.model}};
      putCounts(m, mu.tokens);
      m["cost"] = costJSON(mu.cost);
      models.push_back(std::move(m));
    }
    o["models"] = std::move(models);
    return o;
  };
  ojson rows = ojson::array();
  for (const auto& row : r.rows) rows.push_back(rowJSON(row));
  auto ratesJSON = [](ojson& o, const TokenRates& t) {
    o["input"] = t.input;
    o["output"] = t.output;
    o["cache_write"] = t.cacheWrite;
    o["cache_write_1h"] = t.cacheWrite1h;
    o["cache_read"] = t.cacheRead;
  };
  ojson prices = ojson::array();
  for (const auto& p : r.pricesUsed) {
    ojson o;
    if (!p.match.empty()) {
      o["match"] = p.match;
    } else if (!p.model.empty()) {
      o["model"] = p.model;
    } else {
      o["family"] = p.family;
      o["since"] = fmt::format("{}.{}", p.sinceMajor, p.sinceMinor);
    }
    ratesJSON(o, p.rates);
    if (p.longAbove > 0) {
      ojson l{{"above", p.longAbove}};
      ratesJSON(l, p.longRates);
      o["long_context"] = std::move(l);
    }
    prices.push_back(std::move(o));
  }
  return ojson{{"group", groupName(r.group)},
               {"rows", std::move(rows)},
               {"total", rowJSON(r.total)},
               {"prices", std::move(prices)},
               {"price_file", r.priceFile.empty() ? ojson(nullptr) : ojson(r.priceFile)},
               {"unpriced", r.unpriced},
               {"files", r.files},
               {"bytes", r.bytes}};
}

}  // namespace vorby::transcript
