/*
 * Turns argument strings into stored settings and builds the help text from the same declared
 * flags. parseCommandLine looks each name up in Settings and hands the value to
 * setFromCommandLine, which checks it against the flag's type, so flags have to be declared before
 * parsing. Values are stored as they are met: when a later argument is refused, the earlier ones
 * stay set.
 */
#include "settings/command_line.h"

#include <unistd.h>

#include <algorithm>

namespace corvane::settings {
namespace {

std::string typeName(FlagType type) {
  switch (type) {
    case FlagType::Boolean: return "";
    case FlagType::Text: return "string";
    case FlagType::Uint16: return "uint16";
  }
  return "";
}

// Compares default texts, not parsed values: "3000" is shown, while "false", "0" and an empty text
// add nothing to the usage line.
bool showsDefault(const Flag& flag) {
  switch (flag.type) {
    case FlagType::Boolean: return flag.defaultValue != "false";
    case FlagType::Text: return !flag.defaultValue.empty();
    case FlagType::Uint16: return flag.defaultValue != "0";
  }
  return false;
}

}  // namespace

CommandLineResult parseCommandLine(Settings& settings, std::span<const std::string> args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      result.positional.insert(result.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (arg == "-h") {
      result.help = true;
      continue;
    }
    // An empty argument and a lone "-" are positional. The size test also keeps arg[1] below
    // within range.
    if (arg.size() < 2 || arg[0] != '-') {
      result.positional.push_back(arg);
      continue;
    }
    if (arg[1] != '-') {
      return {std::nullopt, arg + ": flags have no single-letter forms (write --name)"};
    }
    const std::string_view body = std::string_view(arg).substr(2);
    // Only the first "=" splits, so "--smtp-url=a=b" gives the value "a=b". Without one, substr(0,
    // npos) takes the whole body as the name.
    const auto equals = body.find('=');
    const std::string name(body.substr(0, equals));
    if (name.empty() || name[0] == '-' || name[0] == '=') return {std::nullopt, "malformed flag " + arg};
    if (name == "help") {
      result.help = true;
      continue;
    }
    const Flag* flag = settings.findFlag(name);
    if (flag == nullptr) return {std::nullopt, "unknown flag --" + name};

    std::string value;
    if (equals != std::string_view::npos) {
      value = std::string(body.substr(equals + 1));
    } else if (flag->type == FlagType::Boolean) {
      value = "true";
    } else if (i + 1 < args.size()) {
      // The next argument is consumed whatever it looks like: "--email-domain --debug" stores
      // "--debug" as the domain.
      value = args[++i];
    } else {
      return {std::nullopt, "--" + name + " needs a value"};
    }
    if (auto error = settings.setFromCommandLine(*flag, value)) return {std::nullopt, *error};
  }
  return {std::move(result), ""};
}

std::string usageText(const Settings& settings, std::string_view command) {
  struct Line {
    std::string left;
    std::string usage;
  };
  std::vector<Line> lines;
  for (const Flag& flag : settings.flags()) {
    std::string left = "      --" + flag.name;
    if (const auto type = typeName(flag.type); !type.empty()) left += " " + type;
    std::string usage = flag.usage;
    if (showsDefault(flag)) usage += " (default " + flag.defaultValue + ")";
    lines.push_back({std::move(left), std::move(usage)});
  }
  lines.push_back({"  -h, --help", "help for " + std::string(command)});
  // Comparing from "--" onwards skips the differing prefixes, so "-h, --help" sorts as "--help",
  // between "--email-domain" and "--port".
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    return a.left.substr(a.left.find("--")) < b.left.substr(b.left.find("--"));
  });
  std::size_t width = 0;
  for (const Line& line : lines) width = std::max(width, line.left.size());

  std::string out = "Usage:\n  " + std::string(command) + " [flags]\n\nFlags:\n";
  for (const Line& line : lines) {
    out += line.left;
    // width is the longest left column, so the subtraction cannot wrap and the longest line still
    // gets three spaces.
    out.append(width - line.left.size() + 3, ' ');
    out += line.usage;
    out += '\n';
  }
  return out;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes; each pass drops what was taken and offers the rest.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace corvane::settings
