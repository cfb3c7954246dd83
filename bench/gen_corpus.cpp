// Writes a Claude Code projects directory of synthetic transcripts shaped like
// real ones: prompts, thinking, text, tool calls (Bash, Read, Edit, Grep, Task)
// and their results (some of hundreds of kilobytes), structured patches,
// pasted base64 images of up to a few megabytes, progress, system, summary,
// title and file-history lines, "\r\n" here and there, and a few broken lines.
// Transcript sizes are skewed like real ones: many small, a few large.
//
//   gen_corpus --out DIR [--files 2000] [--bytes 1G] [--seed 1]
//   gen_corpus --big FILE --bytes 500M     (one transcript, for the window benchmark)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint64_t below(uint64_t n) { return next() % n; }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

const char* kWords[] = {"the",   "file",  "function", "returns", "error", "value",  "test",
                        "build", "cache", "session",  "line",    "parse", "module", "we",
                        "should", "check", "handler", "request", "stream", "index", "update"};

std::string words(Rng& r, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += (r.below(12) == 0) ? "\\n" : " ";
    out += kWords[r.below(std::size(kWords))];
  }
  return out;
}

// File-like text with escaped newlines, quotes and tabs, about n bytes.
std::string code(Rng& r, size_t n) {
  std::string out;
  while (out.size() < n) {
    out += "    if (x.";
    out += kWords[r.below(std::size(kWords))];
    out += "() == \\\"";
    out += kWords[r.below(std::size(kWords))];
    out += "\\\") {\\n\\t\\treturn ";
    out += std::to_string(r.below(100000));
    out += ";\\n    }\\n";
  }
  return out;
}

std::string base64(Rng& r, size_t n) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n / 4 * 4, 'A');
  for (auto& c : out) c = a[r.below(64)];
  return out;
}

std::string uuid(Rng& r) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08llx-%04llx-4%03llx-8%03llx-%012llx",
                (unsigned long long)r.below(1ull << 32), (unsigned long long)r.below(1 << 16),
                (unsigned long long)r.below(1 << 12), (unsigned long long)r.below(1 << 12),
                (unsigned long long)r.below(1ull << 48));
  return buf;
}

struct Session {
  std::string id, cwd, branch;
  int64_t t = 1767225600;  // 2026-01-01
  std::string parent = "null";
  int n = 0;
};

std::string ts(Session& s) {
  s.t += 1 + static_cast<int64_t>(s.n % 7);
  time_t t = static_cast<time_t>(s.t);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", gmtime(&t));
  return std::string(buf) + "." + std::to_string(100 + s.n % 900) + "Z";
}

std::string envelope(Session& s, const std::string& type, const std::string& rest) {
  std::string u = "\"" + std::to_string(s.n) + "-" + s.id.substr(0, 8) + "\"";
  std::string line = "{\"parentUuid\":" + s.parent + ",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"" +
                     s.cwd + "\",\"sessionId\":\"" + s.id + "\",\"version\":\"2.1.39\",\"gitBranch\":\"" +
                     s.branch + "\",\"type\":\"" + type + "\"," + rest + ",\"uuid\":" + u +
                     ",\"timestamp\":\"" + ts(s) + "\"}";
  s.parent = u;
  ++s.n;
  return line;
}

std::string usage(Rng& r) {
  return ",\"usage\":{\"input_tokens\":" + std::to_string(r.below(50)) +
         ",\"cache_creation_input_tokens\":" + std::to_string(r.below(5000)) +
         ",\"cache_read_input_tokens\":" + std::to_string(20000 + r.below(150000)) +
         ",\"output_tokens\":" + std::to_string(r.below(2000)) + ",\"service_tier\":\"standard\"}";
}

std::string assistant(Session& s, Rng& r, const std::string& content) {
  return envelope(s, "assistant",
                  "\"requestId\":\"req_" + std::to_string(r.next() % 1000000000) +
                      "\",\"message\":{\"id\":\"msg_" + std::to_string(r.next() % 1000000000) +
                      "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-opus-4-5-20251101\",\"content\":" +
                      content + ",\"stop_reason\":null,\"stop_sequence\":null" + usage(r) + "}");
}

std::string user(Session& s, const std::string& content, const std::string& extra = "") {
  return envelope(s, "user", "\"message\":{\"role\":\"user\",\"content\":" + content + "}" + extra);
}

// One exchange: a prompt or a tool round trip. Returns the lines.
void exchange(Session& s, Rng& r, std::string& out, double scale, size_t room) {
  auto emit = [&](const std::string& line) {
    out += line;
    out += (r.below(200) == 0) ? "\r\n" : "\n";
  };
  uint64_t k = r.below(100);
  if (k < 12) {
    std::string content = "\"" + words(r, 5 + r.below(60)) + "\"";
    if (r.below(15) == 0) {
      // A pasted screenshot.
      size_t n = std::min(room, static_cast<size_t>((100000 + r.below(1500000)) * scale));
      content = "[{\"type\":\"text\",\"text\":\"" + words(r, 8) +
                "\"},{\"type\":\"image\",\"source\":{\"type\":\"base64\",\"media_type\":\"image/png\",\"data\":\"" +
                base64(r, n) + "\"}}]";
    }
    emit(user(s, content));
    emit(assistant(s, r, "[{\"type\":\"thinking\",\"thinking\":\"" + words(r, 20 + r.below(200)) +
                             "\",\"signature\":\"" + base64(r, 400) + "\"}]"));
    emit(assistant(s, r, "[{\"type\":\"text\",\"text\":\"" + words(r, 10 + r.below(150)) + "\"}]"));
  } else if (k < 80) {
    std::string id = "toolu_" + base64(r, 24);
    for (auto& c : id)
      if (c == '+' || c == '/') c = 'x';
    const char* tools[] = {"Bash", "Read", "Edit", "Grep", "Glob", "Write"};
    std::string tool = tools[r.below(std::size(tools))];
    std::string input = tool == "Bash" ? "{\"command\":\"go test ./... -run " + words(r, 1) +
                                             "\",\"description\":\"Run the tests\"}"
                        : tool == "Edit" ? "{\"file_path\":\"" + s.cwd + "/src/" + words(r, 1) +
                                               ".go\",\"old_string\":\"" + code(r, 300) +
                                               "\",\"new_string\":\"" + code(r, 320) + "\"}"
                        : tool == "Write" ? "{\"file_path\":\"" + s.cwd + "/x.go\",\"content\":\"" +
                                                code(r, static_cast<size_t>(2000 + r.below(30000))) + "\"}"
                                          : "{\"file_path\":\"" + s.cwd + "/src/a.go\",\"pattern\":\"" +
                                                words(r, 1) + "\"}";
    emit(assistant(s, r, "[{\"type\":\"tool_use\",\"id\":\"" + id + "\",\"name\":\"" + tool +
                             "\",\"input\":" + input + "}]"));
    if (r.below(4) == 0) {
      for (int p = 0; p < 3; ++p)
        emit("{\"type\":\"progress\",\"data\":{\"type\":\"bash_progress\",\"output\":\"" + words(r, 20) +
             "\"},\"toolUseID\":\"" + id + "\",\"parentToolUseID\":\"" + id + "\",\"sessionId\":\"" + s.id +
             "\",\"timestamp\":\"" + ts(s) + "\"}");
    }
    double sz = std::exp(r.unit() * 9.0) * 30;  // 30 B .. 240 KB, skewed small
    if (r.below(60) == 0) sz = 500000 + r.below(3000000);  // a huge result
    std::string result = code(r, std::min(room, static_cast<size_t>(sz * scale)));
    std::string extra;
    if (tool == "Edit")
      extra = ",\"toolUseResult\":{\"filePath\":\"" + s.cwd +
              "/src/a.go\",\"structuredPatch\":[{\"oldStart\":3,\"oldLines\":2,\"newStart\":3,\"newLines\":3,\"lines\":[\" a\",\"-b\",\"+c\",\"+d\"]}]}";
    else
      extra = ",\"toolUseResult\":{\"stdout\":\"" + result.substr(0, 200) + "\",\"stderr\":\"\",\"interrupted\":false}";
    emit(user(s, "[{\"tool_use_id\":\"" + id + "\",\"type\":\"tool_result\",\"content\":\"" + result +
                     "\",\"is_error\":" + (r.below(20) == 0 ? "true" : "false") + "}]",
              extra));
  } else if (k < 90) {
    emit("{\"type\":\"file-history-snapshot\",\"messageId\":\"" + uuid(r) +
         "\",\"snapshot\":{\"messageId\":\"" + uuid(r) + "\",\"trackedFileBackups\":{},\"timestamp\":\"" +
         ts(s) + "\"},\"isSnapshotUpdate\":false}");
  } else if (k < 95) {
    emit(envelope(s, "system", "\"subtype\":\"compact_boundary\",\"content\":\"Conversation compacted\",\"isMeta\":false,\"level\":\"info\""));
  } else if (k < 97) {
    emit("{\"type\":\"ai-title\",\"aiTitle\":\"" + words(r, 4) + "\",\"sessionId\":\"" + s.id + "\"}");
  } else if (k < 99) {
    emit("{\"type\":\"summary\",\"summary\":\"" + words(r, 8) + "\",\"leafUuid\":\"" + uuid(r) + "\"}");
  } else {
    emit("{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"broken line");  // damaged
  }
}

void writeTranscript(const std::string& path, const Session& proto, Rng& r, size_t target,
                     double scale) {
  Session s = proto;
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  std::string buf;
  size_t written = 0;
  buf += "{\"type\":\"permission-mode\",\"permissionMode\":\"default\",\"sessionId\":\"" + s.id + "\"}\n";
  while (written + buf.size() < target) {
    exchange(s, r, buf, scale, std::max<size_t>(64, target - written - buf.size()));
    if (buf.size() > (1 << 20)) {
      f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      written += buf.size();
      buf.clear();
    }
  }
  f.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

size_t parseSize(const char* s) {
  char* end;
  double v = std::strtod(s, &end);
  switch (*end) {
    case 'k': case 'K': v *= 1024; break;
    case 'm': case 'M': v *= 1024 * 1024; break;
    case 'g': case 'G': v *= 1024.0 * 1024 * 1024; break;
    default: break;
  }
  return static_cast<size_t>(v);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out, big;
  size_t files = 2000, bytes = size_t(1) << 30;
  uint64_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--out") out = argv[i + 1];
    else if (a == "--big") big = argv[i + 1];
    else if (a == "--files") files = std::strtoull(argv[i + 1], nullptr, 10);
    else if (a == "--bytes") bytes = parseSize(argv[i + 1]);
    else if (a == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  Rng r{seed * 0x9E3779B97F4A7C15ull + 1};
  if (!big.empty()) {
    std::filesystem::create_directories(std::filesystem::path(big).parent_path());
    Session s{uuid(r), "/home/dev/big", "main"};
    writeTranscript(big, s, r, bytes, 1.0);
    return 0;
  }
  if (out.empty() || files == 0) {
    std::fprintf(stderr, "usage: gen_corpus --out DIR [--files N] [--bytes SIZE] [--seed S]\n"
                         "       gen_corpus --big FILE [--bytes SIZE]\n");
    return 2;
  }
  // Skewed sizes (log-normal), scaled to the total.
  std::vector<double> weights(files);
  double sum = 0;
  for (auto& w : weights) {
    double g = 0;
    for (int k = 0; k < 6; ++k) g += r.unit();
    w = std::exp((g - 3.0) * 2.0);
    sum += w;
  }
  // Small corpora keep their long lines shorter, so quick runs stay quick.
  double scale = std::min(1.0, static_cast<double>(bytes) / (1 << 30) * 4);
  size_t folders = std::max<size_t>(1, files / 50);
  for (size_t i = 0; i < files; ++i) {
    std::string folder = out + "/-home-dev-project-" + std::to_string(i % folders);
    std::filesystem::create_directories(folder);
    Session s{uuid(r), "/home/dev/project-" + std::to_string(i % folders), i % 3 ? "main" : "feature"};
    size_t target = std::max<size_t>(2000, static_cast<size_t>(weights[i] / sum * static_cast<double>(bytes)));
    writeTranscript(folder + "/" + s.id + ".jsonl", s, r, target, scale);
  }
  return 0;
}
