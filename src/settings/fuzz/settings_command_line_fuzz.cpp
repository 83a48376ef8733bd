// Arbitrary bytes as a command line and an environment, read into the
// server's settings. The input is split at NUL bytes: the first part is the
// environment ("NAME=value" lines), the others are the arguments.
//
// What must hold: the command line reads the same whatever the environment;
// a refused one says why; a flag given on the command line wins over its
// variable and reads back in its canonical form (a uint16 as the number the
// flag parser gives, a boolean as true or false); a variable is read with the
// environment's own parsers; no read fails. Each argument is also tried alone
// as the value of --port=, --debug= and the PORT variable: "--port=X" is
// accepted exactly when the uint16 flag parser reads X, and then reads back
// as that number; "--debug=X" exactly when X is one of the true and false
// spellings.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/command_line.h"
#include "settings/flags.h"
#include "settings/settings.h"
#include "testing/fuzz_check.h"

namespace {

using corvane::settings::CommandLineResult;
using corvane::settings::Environment;
using corvane::settings::FlagType;
using corvane::settings::Settings;
using corvane::testing::fuzzFailure;

constexpr std::string_view kTrueSpellings[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::string_view kFalseSpellings[] = {"0", "f", "F", "FALSE", "false", "False"};
// What a variable holds in the settings that tell which flags the command line gave.
constexpr std::string_view kUnset = "\x01unset";

bool among(std::string_view text, const auto& list) { return std::find(std::begin(list), std::end(list), text) != std::end(list); }

std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  for (;;) {
    const auto at = text.find(separator);
    parts.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

Settings configured(Environment environment) {
  Settings settings(std::move(environment));
  corvane::settings::Configure(settings);
  return settings;
}

bool sameResult(const CommandLineResult& a, const CommandLineResult& b) {
  if (a.error != b.error || a.commandLine.has_value() != b.commandLine.has_value()) return false;
  return !a.commandLine || (a.commandLine->help == b.commandLine->help &&
                            a.commandLine->positional == b.commandLine->positional);
}

// Reads every flag's key in every way; checks the reads against the sources.
void checkReads(const Settings& settings, const Settings& commandLineOnly, const Settings& marked,
                const std::map<std::string, std::string>& variables) {
  for (const auto& flag : settings.flags()) {
    const bool given = marked.text(flag.name) != kUnset;
    const std::string text = settings.text(flag.name);
    const bool boolean = settings.boolean(flag.name);
    const std::uint16_t number = settings.uint16(flag.name);
    if (given) {
      const std::string value = commandLineOnly.text(flag.name);
      if (text != value) fuzzFailure("the command line does not win over the variable", flag.name + ": " + text);
      if (flag.type == FlagType::Uint16) {
        const auto parsed = corvane::settings::parseUint16Flag(value);
        if (!parsed || std::to_string(*parsed) != value || number != *parsed) {
          fuzzFailure("a uint16 flag reads back otherwise", flag.name + ": " + value + " -> " + std::to_string(number));
        }
      }
      if (flag.type == FlagType::Boolean && (value != (boolean ? "true" : "false"))) {
        fuzzFailure("a boolean flag reads back otherwise", flag.name + ": " + value);
      }
      continue;
    }
    const auto variable = variables.find(Settings::environmentName(flag.name));
    const bool fromVariable = variable != variables.end() && !variable->second.empty();
    const std::string expected = fromVariable ? variable->second : flag.defaultValue;
    if (text != expected) fuzzFailure("a setting not given does not read its variable or default", flag.name + ": " + text);
    if (boolean != corvane::settings::parseBoolean(expected).value_or(false)) {
      fuzzFailure("a boolean reads otherwise than its text", flag.name + ": " + expected);
    }
    const std::uint16_t expectedNumber = fromVariable ? corvane::settings::parseUint16Environment(expected)
                                                      : corvane::settings::parseUint16Flag(expected).value_or(0);
    if (number != expectedNumber) fuzzFailure("a uint16 reads otherwise than its text", flag.name + ": " + expected);
  }
}

// One argument as the value of a uint16 flag, a boolean flag and a variable.
void checkValue(const std::string& value) {
  std::string reason;
  const auto flagNumber = corvane::settings::parseUint16Flag(value, &reason);
  if (flagNumber && !reason.empty()) fuzzFailure("the uint16 flag parser gave a number and a reason", value);
  if (!flagNumber && reason != corvane::settings::kNotAWholeNumber && reason != corvane::settings::kAbove65535) {
    fuzzFailure("the uint16 flag parser refused without its reason", value + ": " + reason);
  }
  const std::uint16_t environmentNumber = corvane::settings::parseUint16Environment(value);
  if (flagNumber && environmentNumber != *flagNumber) {
    fuzzFailure("the variable reads a uint16 flag's value otherwise", value);
  }

  Settings settings = configured([](const std::string& name) -> std::optional<std::string> {
    return name == "PORT" ? std::optional<std::string>("4000") : std::nullopt;
  });
  const std::vector<std::string> port{"--port=" + value};
  const auto portResult = corvane::settings::parseCommandLine(settings, port);
  if (portResult.commandLine.has_value() != flagNumber.has_value()) {
    fuzzFailure("--port= is accepted otherwise than the uint16 flag parser reads it", value);
  }
  if (flagNumber && settings.uint16("port") != *flagNumber) fuzzFailure("--port= reads back another number", value);
  if (!flagNumber && portResult.error != "--port: \"" + value + "\" " + reason) {
    fuzzFailure("--port= refused with another reason", portResult.error);
  }

  const std::vector<std::string> debug{"--debug=" + value};
  const auto debugResult = corvane::settings::parseCommandLine(settings, debug);
  const bool spelled = among(value, kTrueSpellings) || among(value, kFalseSpellings);
  if (debugResult.commandLine.has_value() != spelled) fuzzFailure("--debug= accepts other than a spelling", value);
  if (spelled && settings.boolean("debug") != among(value, kTrueSpellings)) {
    fuzzFailure("--debug= reads back otherwise", value);
  }

  Settings fromVariable = configured([&](const std::string& name) -> std::optional<std::string> {
    return name == "PORT" ? std::optional<std::string>(value) : std::nullopt;
  });
  const std::uint16_t expected = value.empty() ? 3000 : environmentNumber;
  if (fromVariable.uint16("port") != expected) fuzzFailure("PORT reads otherwise", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> words = split(std::string_view(reinterpret_cast<const char*>(data), size), '\0');
  std::map<std::string, std::string> variables;
  for (const auto& line : split(words[0], '\n')) {
    if (const auto equals = line.find('='); equals != std::string::npos) {
      variables.insert_or_assign(line.substr(0, equals), line.substr(equals + 1));
    }
  }
  const std::vector<std::string> args(words.begin() + 1, words.end());

  Settings settings = configured([&](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  Settings commandLineOnly = configured([](const std::string&) { return std::nullopt; });
  Settings marked = configured([](const std::string&) { return std::optional<std::string>(kUnset); });

  const auto result = corvane::settings::parseCommandLine(settings, args);
  if (!sameResult(result, corvane::settings::parseCommandLine(commandLineOnly, args)) ||
      !sameResult(result, corvane::settings::parseCommandLine(marked, args))) {
    fuzzFailure("the command line reads differently in another environment", result.error);
  }
  if (result.commandLine.has_value() == !result.error.empty()) {
    fuzzFailure("a refusal without a reason, or an acceptance with one", result.error);
  }
  if (result.commandLine) {
    checkReads(settings, commandLineOnly, marked, variables);
    const std::string listing = settings.listing();
    if (listing.rfind("map[", 0) != 0 || listing.back() != ']') fuzzFailure("a malformed listing", listing);
  }

  for (std::size_t i = 0; i < args.size() && i < 8; ++i) checkValue(args[i]);
  return 0;
}
