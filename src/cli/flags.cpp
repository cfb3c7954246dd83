#include "cli/flags.h"

#include <algorithm>

#include "base/text.h"

namespace vorby::cli {

void FlagSet::stringFlag(const std::string& name, std::string* target, const std::string& def,
                         const std::string& usage, Check check) {
  *target = def;
  flags_.push_back({name, false, target, nullptr, def, usage, std::move(check)});
}

std::optional<std::string> checkPortValue(const std::string& value) {
  if (value.empty() ||
      !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  size_t digits = value.find_first_not_of('0');
  if (digits == std::string::npos) return std::nullopt;  // zero: any free port
  if (value.size() - digits > 5 || std::stoul(value.substr(digits)) > 65535) {
    return "value out of range";
  }
  return std::nullopt;
}

void FlagSet::boolFlag(const std::string& name, bool* target, bool def, const std::string& usage) {
  *target = def;
  flags_.push_back({name, true, nullptr, target, def ? "true" : "false", usage});
}

const FlagSet::Flag* FlagSet::find(const std::string& name) const {
  for (const auto& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

void FlagSet::printUsage() const {
  if (usage_) {
    usage_();
    return;
  }
  err_ << "Usage of " << name_ << ":\n" << defaults();
}

FlagSet::Outcome FlagSet::failf(const std::string& msg) {
  err_ << msg << "\n";
  printUsage();
  return Outcome::kError;
}

namespace {
bool parseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (v == t) return *out = true, true;
  for (const char* f : kFalse)
    if (v == f) return *out = false, true;
  return false;
}
}  // namespace

FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args) {
  size_t i = 0;
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failf("bad flag syntax: " + s);
    ++i;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }
    const Flag* f = find(name);
    if (!f) {
      if (name == "help" || name == "h") {
        printUsage();
        return Outcome::kHelp;
      }
      return failf("flag provided but not defined: -" + name);
    }
    if (f->isBool) {
      bool v = true;
      if (hasValue && !parseBool(value, &v))
        return failf("invalid boolean value " + goQuote(value) + " for -" + name + ": parse error");
      *f->boolean = v;
    } else {
      if (!hasValue && i < args.size()) {
        hasValue = true;
        value = args[i++];
      }
      if (!hasValue) return failf("flag needs an argument: -" + name);
      if (f->check) {
        if (auto why = f->check(value)) {
          return failf("invalid value " + goQuote(value) + " for flag -" + name + ": " + *why);
        }
      }
      *f->str = value;
    }
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::kOk;
}

std::string FlagSet::defaults() const {
  std::vector<const Flag*> sorted;
  for (const auto& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // A back-quoted word in the usage names the value, as in Go.
    std::string usage = f->usage;
    std::string valueName = f->isBool ? "" : "string";
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        valueName = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + valueName + usage.substr(b + 1);
      }
    }
    if (!valueName.empty()) line += " " + valueName;
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += replaceAll(usage, "\n", "\n    \t");
    if (f->isBool) {
      if (f->defValue != "false") line += " (default " + f->defValue + ")";
    } else if (!f->defValue.empty()) {
      line += " (default " + goQuote(f->defValue) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace vorby::cli
