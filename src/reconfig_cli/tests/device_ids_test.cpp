// The device ids of a rollout, read from the arguments and a file.
#include "reconfig_cli/device_ids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "testing/temp_dir.h"

namespace corvane::reconfigcli {
namespace {

struct Read {
  std::vector<std::string> ids;
  std::size_t duplicates = 0;
  std::optional<std::size_t> totalAtStart;
  std::optional<std::size_t> totalAtEnd;
};

// The order matters: the total is asked before the first next() and again after the last, and the
// duplicates only at the end, since they are counted as the ids are read. The reader is left at
// its end, where the tests go on to question it.
Read readAll(DeviceIds& ids) {
  Read read;
  read.totalAtStart = ids.total();
  while (auto id = ids.next()) read.ids.push_back(*id);
  read.duplicates = ids.duplicates();
  read.totalAtEnd = ids.total();
  return read;
}

TEST(DeviceIds, GivesEachIdOnceArgumentsFirstThenTheFileTrimmedWithoutBlanksAndComments) {
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    // None means that no file is named at all, which differs from "", a file that is there but
    // empty.
    std::optional<std::string> file;  // its contents
    std::vector<std::string> ids;
    std::size_t duplicates;
  };
  // Lines are trimmed before they are compared or measured: " d-1" repeats "d-1", and 1024 bytes
  // followed by 3000 spaces still fit. In "both", the file's d-2 and d-9 repeat arguments, which
  // gives 2 duplicates and leaves d-1 and d-3 to follow.
  const Case cases[] = {
      {"arguments", {"d-1", "d-2", "d-3"}, std::nullopt, {"d-1", "d-2", "d-3"}, 0},
      {"argument duplicates", {"d-1", "d-2", "d-1", "d-1"}, std::nullopt, {"d-1", "d-2"}, 2},
      // Arguments are taken as they are: neither trimmed nor read as comments.
      {"arguments verbatim", {" d-1", "#d-2"}, std::nullopt, {" d-1", "#d-2"}, 0},
      {"file", {}, "d-1\nd-2\nd-3\n", {"d-1", "d-2", "d-3"}, 0},
      {"no final newline", {}, "d-1\nd-2", {"d-1", "d-2"}, 0},
      {"trimmed", {}, "  d-1\t\n\td-2  \r\nd-3\r\n", {"d-1", "d-2", "d-3"}, 0},
      {"blank lines", {}, "\n\nd-1\n   \n\t\r\n\nd-2\n\n", {"d-1", "d-2"}, 0},
      {"comments", {}, "# the fleet\nd-1\n  # d-2 is retired\n#d-3\nd-4 # not a comment\n",
       {"d-1", "d-4 # not a comment"}, 0},
      {"inner blanks kept", {}, "device one\n", {"device one"}, 0},
      {"file duplicates", {}, "d-1\nd-2\n d-1\nd-2\t\nd-3\nd-1\n", {"d-1", "d-2", "d-3"}, 3},
      {"both", {"d-2", "d-9"}, "d-1\nd-2\nd-9\nd-3\n", {"d-2", "d-9", "d-1", "d-3"}, 2},
      {"empty file", {"d-1"}, "", {"d-1"}, 0},
      {"only comments", {}, "# nothing\n\n", {}, 0},
      {"the longest id", {}, std::string(1024, 'x') + "\nd-2\n", {std::string(1024, 'x'), "d-2"}, 0},
      {"the longest id among blanks", {}, " \t" + std::string(1024, 'x') + std::string(3000, ' ') + "\r\n",
       {std::string(1024, 'x')}, 0},
      {"a long comment", {}, "#" + std::string(5000, 'x') + "\nd-1\n", {"d-1"}, 0},
      {"a long blank line", {}, std::string(5000, ' ') + "\nd-1\n", {"d-1"}, 0},
  };
  for (const auto& c : cases) {
    // A new directory for each row; it has to last until the ids are read, not just until the file
    // is opened.
    const corvane::testing::TempDir dir;
    std::optional<std::string> from;
    if (c.file) from = dir.write("ids.txt", *c.file);
    auto ids = DeviceIds::open(c.arguments, from);
    ASSERT_TRUE(ids.ok()) << c.name << ": " << ids.error().message();
    const Read read = readAll(**ids);
    EXPECT_EQ(read.ids, c.ids) << c.name;
    EXPECT_EQ(read.duplicates, c.duplicates) << c.name;
    // A regular file is counted ahead.
    EXPECT_EQ(read.totalAtStart, c.ids.size()) << c.name;
    // The total counts the ids given, not the lines: "both" has two arguments and four lines, and
    // a total of 4.
    EXPECT_EQ(read.totalAtEnd, c.ids.size()) << c.name;
    // Tells a real end from a read that failed, as next() gives nothing in either case.
    EXPECT_FALSE((*ids)->readError()) << c.name;
    EXPECT_FALSE((*ids)->next()) << c.name << ": after the end";
  }
}

// A pipe is read once, as it comes: its total is known at its end.
TEST(DeviceIds, ReadsAPipeAsItComesAndKnowsTheTotalAtItsEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string path = "/dev/fd/" + std::to_string(fds[0]);
  // Nothing has been written yet and this same thread will do the writing, so an open() that
  // waited for data would never return.
  auto ids = DeviceIds::open({"d-0"}, path);
  ::close(fds[0]);  // the file opened from its name has a descriptor of its own
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  // Counting ahead would use up what the pipe holds, so there is no total yet.
  EXPECT_EQ((*ids)->total(), std::nullopt);
  // The pipe is still empty: an argument has to be given without reading from it first.
  EXPECT_EQ((*ids)->next(), "d-0");

  // The :: is needed, as the plain name now means this lambda.
  auto write = [&](const std::string& text) {
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  // Each id can be taken before the next line was even written.
  write("d-1\n# a comment\n");
  // The pipe stays open with only these two lines in it, so next() has to return on a complete
  // line and not wait for a full buffer.
  EXPECT_EQ((*ids)->next(), "d-1");
  write("d-0\n\n d-2 \n");
  // Passes over d-0, already given as an argument, and the blank line, then trims " d-2 ".
  EXPECT_EQ((*ids)->next(), "d-2");
  EXPECT_EQ((*ids)->total(), std::nullopt);
  write("d-1\nd-3");
  ::close(fds[1]);
  // Without a newline, "d-3" is known to be complete only because the writing end is closed.
  EXPECT_EQ((*ids)->next(), "d-3");
  EXPECT_EQ((*ids)->next(), std::nullopt);
  EXPECT_EQ((*ids)->total(), 4u);
  // The d-0 that repeats the argument and the second d-1.
  EXPECT_EQ((*ids)->duplicates(), 2u);
  EXPECT_FALSE((*ids)->interactive());
}

// An id line longer than an id can be is left out without being kept, in a
// regular file (counted ahead) and a pipe alike, and said once.
TEST(DeviceIds, LeavesOutTheIdLinesLongerThanAnIdCanBe) {
  const std::string x1024(1024, 'x');
  struct Case {
    std::string name;
    std::string file;
    std::vector<std::string> ids;
    std::optional<std::string> refusal;  // after "line "
  };
  const Case cases[] = {
      {"one byte too many", x1024 + "y\nd-1\n", {"d-1"}, "1 of FILE is longer than a device id can be (1024 bytes): left out"},
      {"inner blanks count", std::string(512, 'x') + " \t" + std::string(511, 'x') + "\nd-1\n", {"d-1"},
       "1 of FILE is longer than a device id can be (1024 bytes): left out"},
      {"inner blanks within the bound", std::string(512, 'x') + " " + std::string(511, 'x') + "\n",
       {std::string(512, 'x') + " " + std::string(511, 'x')}, std::nullopt},
      {"many blanks then more", "x" + std::string(5000, ' ') + "y\nd-1\n", {"d-1"},
       "1 of FILE is longer than a device id can be (1024 bytes): left out"},
      {"several, the last without a newline",
       "# the fleet\nd-1\n" + std::string(2000, 'y') + "\n\nd-2\n" + std::string(100000, 'z') + "\nd-3\n" +
           std::string(1025, 'w'),
       {"d-1", "d-2", "d-3"},
       "3 of FILE is longer than a device id can be (1024 bytes): left out (and 2 more lines like it)"},
      {"two", std::string(1025, 'a') + "\n" + std::string(1025, 'b') + "\n", {},
       "1 of FILE is longer than a device id can be (1024 bytes): left out (and 1 more line like it)"},
  };
  for (const auto& c : cases) {
    for (const bool pipe : {false, true}) {
      const corvane::testing::TempDir dir;
      const std::string path = dir.write("ids.txt", c.file);
      std::string from = path;
      int fds[2] = {-1, -1};
      if (pipe) {
        ASSERT_EQ(::pipe(fds), 0);
        from = "/dev/fd/" + std::to_string(fds[0]);
      }
      std::thread writer;
      auto ids = DeviceIds::open({}, from);
      if (pipe) {
        ::close(fds[0]);
        // Written from another thread because "several" is over 100000 bytes, more than a pipe
        // holds by default on Linux: write() would block until someone reads.
        writer = std::thread([&] {
          for (std::size_t done = 0; done < c.file.size();) {
            // A write to a pipe may take only part of the bytes, so the loop goes on from where
            // the last one ended.
            const ssize_t n = ::write(fds[1], c.file.data() + done, c.file.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
          }
          ::close(fds[1]);
        });
      }
      ASSERT_TRUE(ids.ok()) << c.name;
      const Read read = readAll(**ids);
      // Only after reading to the end, since the writer may be waiting for room in the pipe. It
      // also uses fds and c by reference and must not outlive them.
      if (writer.joinable()) writer.join();
      const std::string name = c.name + (pipe ? " (pipe)" : " (file)");
      EXPECT_EQ(read.ids, c.ids) << name;
      if (!pipe) {
        EXPECT_EQ(read.totalAtStart, c.ids.size()) << name;
      }
      EXPECT_EQ(read.totalAtEnd, c.ids.size()) << name;
      std::optional<std::string> refusal;
      if (c.refusal) {
        refusal = "line " + c.refusal->substr(0, c.refusal->find("FILE")) + from +
                  c.refusal->substr(c.refusal->find("FILE") + 4);
      }
      EXPECT_EQ((*ids)->refusal(), refusal) << name;
      // A line left out is reported by refusal() alone; the reading itself did not fail.
      EXPECT_FALSE((*ids)->readError()) << name;
    }
  }
}

TEST(DeviceIds, RefusesAFileItCannotRead) {
  const corvane::testing::TempDir dir;
  const std::string unreadable = dir.write("unreadable.txt", "d-1\n");
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;  // root reads it all the same
  struct Case {
    std::string from;
    std::string error;
  };
  // On Linux a directory can be opened for reading and only fails when read, so open() has to find
  // that out before it returns.
  std::vector<Case> cases = {
      {dir.file("missing.txt"), "cannot read " + dir.file("missing.txt") + ": No such file or directory"},
      {dir.path().string(), "cannot read " + dir.path().string() + ": Is a directory"},
      {dir.file("missing/ids.txt"), "cannot read " + dir.file("missing/ids.txt") + ": No such file or directory"},
  };
  if (!root) cases.push_back({unreadable, "cannot read " + unreadable + ": Permission denied"});
  for (const auto& c : cases) {
    // The argument d-1 is valid, yet the whole open() fails: no id is given out when the file
    // cannot be read.
    const auto ids = DeviceIds::open({"d-1"}, c.from);
    ASSERT_FALSE(ids.ok()) << c.from;
    EXPECT_EQ(ids.error().message(), c.error);
  }
}

}  // namespace
}  // namespace corvane::reconfigcli
