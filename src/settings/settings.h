#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::settings {

enum class FlagType { Boolean, Text, Uint16 };

// What of a flag's value the settings listing must not show.
enum class Secrecy {
  None,
  Secret,  // the whole value
  Url,     // the password of the URL's user information
};

// A command-line flag bound to the settings key of the same name.
struct Flag {
  std::string name;
  FlagType type = FlagType::Text;
  std::string defaultValue;  // in the flag's text form
  std::string usage;
  Secrecy secrecy = Secrecy::None;
};

// Looks an environment variable up; none when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
Environment processEnvironment();

// The process's settings: values under lower-case hyphenated keys, each
// resolved afresh at every read from (1) the flag given on the command line,
// (2) the environment variable named like the key in upper case with "-" as
// "_", when set and not empty, (3) the flag's default.
class Settings {
 public:
  explicit Settings(Environment environment = processEnvironment());

  void declare(Flag flag);
  const std::vector<Flag>& flags() const { return flags_; }
  const Flag* findFlag(std::string_view name) const;

  // Records a value given on the command line for a declared flag. Gives the
  // reason when the flag's type refuses the value.
  std::optional<std::string> setFromCommandLine(const Flag& flag, std::string_view value);

  std::string text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::uint16_t uint16(std::string_view key) const;

  // "map[key:value ...]" over every key that has a flag, in ascending key
  // order, with secrets masked.
  std::string listing() const;

  static std::string environmentName(std::string_view key);

 private:
  enum class Source { CommandLine, EnvironmentVariable, Default };
  struct Resolved {
    std::string text;
    Source source;
  };
  Resolved resolve(std::string_view key) const;

  Environment environment_;
  std::vector<Flag> flags_;
  std::map<std::string, std::string, std::less<>> given_;
};

// Why a flag's value is refused, after the value: `--port: "70000" is above 65535`.
inline constexpr std::string_view kAbove65535 = "is above 65535";
inline constexpr std::string_view kNotAWholeNumber =
    "is not a whole number (decimal, or digits after 0x, 0o or 0b, or after a leading 0 for octal)";
inline constexpr std::string_view kNeitherTrueNorFalse =
    "is neither true (1, t, T, TRUE, true, True) nor false (0, f, F, FALSE, false, False)";

// Readings of texts in the forms the settings accept.
std::optional<bool> parseBoolean(std::string_view text);
// 0..65535 in decimal, or with a 0x, 0o or 0b prefix, or a leading 0 for octal.
std::optional<std::uint16_t> parseUint16Flag(std::string_view text, std::string* reason = nullptr);
// A signed integer in the same notations; negative or unreadable gives 0, and
// a larger value keeps its low 16 bits.
std::uint16_t parseUint16Environment(std::string_view text);

// The mask shown in place of a secret.
inline constexpr std::string_view kSecretMask = "xxxxx";

}  // namespace corvane::settings
