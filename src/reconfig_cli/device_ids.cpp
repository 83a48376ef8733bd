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

std::string_view trimmed(std::string_view line) {
  constexpr std::string_view kBlanks = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(kBlanks) - first + 1);
}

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
  std::unique_ptr<DeviceIds> ids(new DeviceIds(std::move(arguments), file, name, owned));
  struct stat info {};
  if (file != nullptr) {
    if (::fstat(::fileno(file), &info) != 0) return Error::local(cannotRead(name, errno));
    // A folder opens for reading; only its first read fails.
    if (S_ISDIR(info.st_mode)) return Error::local(cannotRead(name, EISDIR));
    ids->interactive_ = ::isatty(::fileno(file)) != 0;
  }
  if (file == nullptr || S_ISREG(info.st_mode)) {
    if (auto error = ids->countAhead()) return Error::local(*error);
  }
  return ids;
}

DeviceIds::DeviceIds(std::vector<std::string> arguments, std::FILE* file, std::string fileName, bool ownsFile)
    : arguments_(std::move(arguments)), file_(file), fileName_(std::move(fileName)), ownsFile_(ownsFile) {}

DeviceIds::~DeviceIds() {
  std::free(line_);
  if (ownsFile_) std::fclose(file_);
}

std::optional<std::string> DeviceIds::countAhead() {
  for (const auto& id : arguments_) seen_.try_emplace(id, false);
  if (file_ != nullptr) {
    while (auto id = nextLine()) seen_.try_emplace(std::move(*id), false);
    if (readError_) return readError_;
    std::rewind(file_);
  }
  total_ = seen_.size();
  return std::nullopt;
}

std::optional<std::string> DeviceIds::nextLine() {
  for (;;) {
    const ssize_t length = ::getline(&line_, &lineCapacity_, file_);
    if (length < 0) {
      if (std::ferror(file_)) readError_ = cannotRead(fileName_, errno);
      return std::nullopt;
    }
    const std::string_view id = trimmed(std::string_view(line_, static_cast<std::size_t>(length)));
    if (id.empty() || id.front() == '#') continue;
    return std::string(id);
  }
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
