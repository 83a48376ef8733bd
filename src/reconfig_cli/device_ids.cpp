/*
 * Turns arguments and an input stream into a sequence of distinct ids. open() picks the source
 * and, when the input can be read twice, has countAhead() enter its ids in seen_ as not yet given;
 * next() then draws from the arguments and from nextLine(), marking each id as it gives it. Both
 * passes go through nextLine(), so they apply the same trimming and length rules. The total comes
 * from the size of the set, or from the number given once the input ends.
 */
#include "reconfig_cli/device_ids.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace corvane::reconfigcli {
namespace {

std::string cannotRead(const std::string& name, int error) {
  return "cannot read " + name + ": " + std::strerror(error);
}

// The newline is left out because it ends the line; the carriage return is in, so that files with
// CRLF line ends give clean ids.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

Result<std::unique_ptr<DeviceIds>> DeviceIds::open(std::vector<std::string> arguments,
                                                   const std::optional<std::string>& from) {
  std::FILE* file = nullptr;
  std::string name;
  bool owned = false;
  if (from && *from == "-") {
    file = stdin;
    name = "standard input";
  } else if (from) {
    name = *from;
    file = std::fopen(from->c_str(), "re");
    if (file == nullptr) return Error::local(cannotRead(name, errno));
    owned = true;
  }
  // From here the object owns an opened file, so the error returns below close it through the
  // destructor.
  std::unique_ptr<DeviceIds> ids(new DeviceIds(std::move(arguments), file, name, owned));
  struct stat info {};
  if (file != nullptr) {
    if (::fstat(::fileno(file), &info) != 0) return Error::local(cannotRead(name, errno));
    // A folder opens for reading; only its first read fails.
    if (S_ISDIR(info.st_mode)) return Error::local(cannotRead(name, EISDIR));
    ids->interactive_ = ::isatty(::fileno(file)) != 0;
  }
  // Arguments alone are counted as well. Standard input redirected from a regular file passes this
  // test too, and is counted and rewound like a named one.
  if (file == nullptr || S_ISREG(info.st_mode)) {
    if (auto error = ids->countAhead()) return Error::local(*error);
  }
  return ids;
}

DeviceIds::DeviceIds(std::vector<std::string> arguments, std::FILE* file, std::string fileName, bool ownsFile)
    : arguments_(std::move(arguments)), file_(file), fileName_(std::move(fileName)), ownsFile_(ownsFile) {}

DeviceIds::~DeviceIds() {
  if (ownsFile_) std::fclose(file_);
}

std::optional<std::string> DeviceIds::countAhead() {
  for (const auto& id : arguments_) seen_.try_emplace(id, false);
  if (file_ != nullptr) {
    counting_ = true;
    while (auto id = nextLine()) seen_.try_emplace(std::move(*id), false);
    counting_ = false;
    if (readError_) return readError_;
    std::rewind(file_);
    // Numbering restarts with the second pass, so that refusal() names the line's real place in
    // the file.
    lineNumber_ = 0;
  }
  total_ = seen_.size();
  return std::nullopt;
}

std::optional<std::string> DeviceIds::nextLine() {
  for (;;) {
    // The id so far, and the blanks after it, which belong to it only when
    // more of it follows; together never more than kMaxDeviceIdBytes.
    std::string id;
    std::string blanks;
    bool comment = false;
    bool blanksOverflow = false;
    bool tooLong = false;
    bool readAny = false;
    int c;
    while ((c = ::getc_unlocked(file_)) != EOF && c != '\n') {
      readAny = true;
      if (comment || tooLong) continue;
      if (isBlank(c)) {
        if (id.empty()) continue;
        // With an id of 1020 bytes, four blanks fit and a fifth sets the overflow. If the line
        // ends there the blanks are dropped and the id stands; if another character follows, the
        // line is too long.
        if (id.size() + blanks.size() < kMaxDeviceIdBytes) {
          blanks += static_cast<char>(c);
        } else {
          blanksOverflow = true;  // any byte more makes the id too long
        }
        continue;
      }
      if (id.empty() && c == '#') {
        comment = true;
        continue;
      }
      if (blanksOverflow || id.size() + blanks.size() + 1 > kMaxDeviceIdBytes) {
        tooLong = true;
        id.clear();
        blanks.clear();
        continue;
      }
      id += blanks;
      blanks.clear();
      id += static_cast<char>(c);
    }
    // A last line without a newline has readAny set and is still handled as a line; the call after
    // it finds nothing and ends the input.
    if (c == EOF && !readAny) {
      if (std::ferror(file_)) readError_ = cannotRead(fileName_, errno);
      return std::nullopt;
    }
    ++lineNumber_;
    if (tooLong) {
      if (!counting_ && refusedLines_++ == 0) firstRefusedLine_ = lineNumber_;
      continue;
    }
    if (id.empty()) continue;
    return id;
  }
}

std::optional<std::string> DeviceIds::refusal() const {
  if (refusedLines_ == 0) return std::nullopt;
  std::string text = "line " + std::to_string(firstRefusedLine_) + " of " + fileName_ +
                     " is longer than a device id can be (" + std::to_string(kMaxDeviceIdBytes) + " bytes): left out";
  if (refusedLines_ > 1) {
    // The first refused line is named in the text, so three refused lines read "(and 2 more lines
    // like it)".
    const std::size_t more = refusedLines_ - 1;
    text += " (and " + std::to_string(more) + (more == 1 ? " more line like it)" : " more lines like it)");
  }
  return text;
}

std::optional<std::string> DeviceIds::next() {
  while (!ended_) {
    std::optional<std::string> id;
    if (nextArgument_ < arguments_.size()) {
      id = std::move(arguments_[nextArgument_++]);
    } else if (file_ != nullptr) {
      id = nextLine();
    }
    if (!id) {
      ended_ = true;
      // After a read error, or a file that changed since it was counted, the
      // count of what was actually given is the right one.
      total_ = given_;
      break;
    }
    // An id not counted ahead (in a file that grew meanwhile) is new all the same.
    auto [entry, added] = seen_.try_emplace(std::move(*id), true);
    // An id counted ahead is in the set but still marked false, so its first reading gives it. For
    // a, b, a the second a finds true and only raises duplicates_, with two ids given.
    if (added || !entry->second) {
      entry->second = true;
      ++given_;
      return entry->first;
    }
    ++duplicates_;
  }
  return std::nullopt;
}

}  // namespace corvane::reconfigcli
