/*
 * Builds the text of a systemd unit from a UnitSpec. User names, environment values and command
 * words first pass checkCarriable, then get the escaping that their own place in the unit needs,
 * and unitText joins the results into one fixed template. The first refusal is returned at once,
 * so no partial text ever comes out.
 */
#include "svc/unit_file.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vorby::svc {
namespace {

Result<void> checkCarriable(std::string_view v) {
  // Read as unsigned, since the bytes of a multi-byte UTF-8 character are 0x80 or more: as a
  // signed char they would be negative and refused as below 0x20.
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f)
      return fail("cannot write {} into the unit file: it holds a control character", goQuote(v));
  }
  if (validUTF8(v) != v)
    return fail("cannot write {} into the unit file: it is not valid UTF-8", goQuote(v));
  return {};
}

bool needsQuotes(std::string_view v) {
  // An empty word needs quotes to exist at all: without them the argument would vanish from the
  // command line.
  return v.empty() || v.find_first_of(" \"'\\") != std::string_view::npos;
}

// v with '%' doubled and, when `dollars`, '$' doubled; quoted when needed.
std::string escaped(std::string_view v, bool dollars) {
  const bool quote = needsQuotes(v);
  std::string out;
  if (quote) out += '"';
  for (char c : v) {
    // Writes the extra copy of a doubled character; the append that ends the loop body writes the
    // character itself, so "a%" becomes "a%%".
    if (c == '%' || (dollars && c == '$')) out += c;
    if (quote && (c == '"' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  return out;
}

Result<std::string> execPath(std::string_view path) {
  if (auto r = checkCarriable(path); !r) return std::unexpected(r.error());
  if (path.find_first_of("\"'\\$") != std::string_view::npos)
    return fail(
        "cannot write {} into the unit file: a program path cannot hold quotes, \"\\\" or \"$\"",
        goQuote(path));
  return escaped(path, /*dollars=*/false);
}

Result<std::string> userName(std::string_view name) {
  if (auto r = checkCarriable(name); !r) return std::unexpected(r.error());
  if (name.find_first_of(" \"'\\") != std::string_view::npos)
    return fail("cannot write user name {} into the unit file", goQuote(name));
  return replaceAll(name, "%", "%%");
}

}  // namespace

Result<std::string> execArg(std::string_view word) {
  if (auto r = checkCarriable(word); !r) return std::unexpected(r.error());
  // Comes before escaped, which would return a lone ";" unchanged. Only the whole word matters:
  // "a;b" does not separate commands.
  if (word == ";") return std::string("\\;");
  return escaped(word, /*dollars=*/true);
}

Result<std::string> environmentEntry(std::string_view name, std::string_view value) {
  if (auto r = checkCarriable(value); !r) return std::unexpected(r.error());
  return escaped(fmt::format("{}={}", name, value), /*dollars=*/false);
}

Result<std::string> unitText(const UnitSpec& spec) {
  std::string userLine;
  // With no user, userLine stays empty and the template simply has no User= line.
  if (!spec.user.empty()) {
    auto u = userName(spec.user);
    if (!u) return std::unexpected(u.error());
    userLine = "User=" + *u + "\n";
  }
  auto home = environmentEntry("HOME", spec.home);
  if (!home) return std::unexpected(home.error());
  auto path = environmentEntry("PATH", spec.path);
  if (!path) return std::unexpected(path.error());
  // Must precede the read of command[0], which needs at least one element.
  if (spec.command.empty()) return fail("unit file: no command");
  auto program = execPath(spec.command[0]);
  if (!program) return std::unexpected(program.error());
  std::string command = *program;
  for (size_t i = 1; i < spec.command.size(); ++i) {
    auto w = execArg(spec.command[i]);
    if (!w) return std::unexpected(w.error());
    command += ' ' + *w;
  }
  return fmt::format(
      "[Unit]\nDescription={}\nAfter=network-online.target\nWants=network-online.target\n\n"
      "[Service]\n{}Environment={}\nEnvironment={}\nExecStart={}\nRestart=always\nRestartSec=3\n\n"
      "[Install]\nWantedBy={}\n",
      spec.description, userLine, *home, *path, command, spec.wantedBy);
}

}  // namespace vorby::svc
