#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/error.h"

namespace corvane::reconfigcli {

// The longest device id the command line takes, in bytes. Far above any id
// a fleet uses (names, UUIDs, serial numbers: tens of bytes) and within
// what the Store's keys and a Redis channel name take; it bounds what one
// line of a --from file can make a rollout hold, whatever the file.
inline constexpr std::size_t kMaxDeviceIdBytes = 1024;

// The device ids of a rollout, read as they are needed: the arguments' first,
// then the lines of a file or of standard input, one id a line, surrounding
// blanks trimmed, blank lines and lines starting with "#" left out. Each id is
// given once; the set of the ids met so far is all it keeps, so that a list of
// any length is read in constant memory apart from that set. A line whose id
// is longer than kMaxDeviceIdBytes is read past without being kept (at most
// that many bytes of a line are ever held), and left out (see refusal).
//
// Not safe for concurrent use.
class DeviceIds {
 public:
  // `from` names the file, "-" standard input. A regular file is read once
  // ahead to count its ids, so that the total is known from the start; a
  // pipe, a terminal or standard input is read only once, and the total is
  // known when it ends. Fails with "cannot read <file>: <reason>" when the
  // file cannot be opened, is a folder, or (a regular file) cannot be read.
  static Result<std::unique_ptr<DeviceIds>> open(std::vector<std::string> arguments,
                                                 const std::optional<std::string>& from);

  ~DeviceIds();
  DeviceIds(const DeviceIds&) = delete;
  DeviceIds& operator=(const DeviceIds&) = delete;

  // The next id not given before; none at the end of the input (or at a read
  // error, see readError).
  std::optional<std::string> next();

  // The ids skipped so far because they were given before.
  std::size_t duplicates() const { return duplicates_; }
  // How many distinct ids there are, once known.
  std::optional<std::size_t> total() const { return total_; }
  // Why the input ended early, if it did ("cannot read <file>: <reason>").
  const std::optional<std::string>& readError() const { return readError_; }
  // The id lines left out so far for being too long, if any: "line N of
  // <file> is longer than a device id can be (1024 bytes): left out", with
  // " (and K more lines like it)" after the first.
  std::optional<std::string> refusal() const;
  // Whether the rest of the input is typed by someone at a terminal, and
  // reading it to its end would wait for them.
  bool interactive() const { return interactive_; }

 private:
  DeviceIds(std::vector<std::string> arguments, std::FILE* file, std::string fileName, bool ownsFile);

  // The next non-blank, non-comment line of the file, trimmed, and not
  // longer than kMaxDeviceIdBytes.
  std::optional<std::string> nextLine();
  // Counts the distinct ids of the arguments and the whole file, then goes back to the file's start.
  std::optional<std::string> countAhead();

  std::vector<std::string> arguments_;
  std::size_t nextArgument_ = 0;
  std::FILE* file_ = nullptr;
  std::string fileName_;
  bool ownsFile_ = false;
  bool interactive_ = false;
  bool ended_ = false;
  bool counting_ = false;      // reading ahead: the lines refused are noted when read for good
  std::size_t lineNumber_ = 0;  // of the file, the last line read
  std::size_t refusedLines_ = 0;
  std::size_t firstRefusedLine_ = 0;

  // Every id met so far (after counting ahead: every id of the input), and
  // whether it was given. Counting ahead fills the very set that reading
  // then uses, so that the ids are never held twice.
  std::unordered_map<std::string, bool> seen_;
  std::size_t given_ = 0;
  std::size_t duplicates_ = 0;
  std::optional<std::size_t> total_;
  std::optional<std::string> readError_;
};

}  // namespace corvane::reconfigcli
