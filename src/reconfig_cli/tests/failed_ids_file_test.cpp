// The --failed file of a rollout: replaced whole, or not at all.
#include "reconfig_cli/failed_ids_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace corvane::reconfigcli {
namespace {

// A file that cannot be opened gives "", the same as an empty one, so the tests also list the
// folder where it matters whether the file exists.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sorted because a directory iterator promises no order; the comparisons with fixed lists rely on
// it.
std::vector<std::string> filesIn(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FailedIdsFile, ReplacesTheFileWithTheIdsOnlyWhenCommitted) {
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the file's contents before, if it exists
    std::vector<std::string> ids;
    std::string after;
  };
  const Case cases[] = {
      {"new", std::nullopt, {"d-1", "d-3"}, "d-1\nd-3\n"},
      {"empty list, new file", std::nullopt, {}, ""},
      {"replaces", "d-7\nd-8\nd-9\n", {"d-2"}, "d-2\n"},
      {"empty list replaces", "d-7\n", {}, ""},
      {"ids as given", std::nullopt, {"device one", "d-\"2\""}, "device one\nd-\"2\"\n"},
  };
  for (const auto& c : cases) {
    const corvane::testing::TempDir dir;
    const std::string path = dir.file("failed.txt");
    if (c.before) dir.write("failed.txt", *c.before);
    // Creating the object and adding ids must leave the target alone, whether it was absent or
    // already held a list; both states are checked before the commit.
    auto file = FailedIdsFile::create(path);
    ASSERT_TRUE(file.ok()) << c.name << ": " << file.error().message();
    for (const auto& id : c.ids) (*file)->add(id);
    // Until the commit, the file is what it was.
    EXPECT_EQ(std::filesystem::exists(path), c.before.has_value()) << c.name;
    if (c.before) {
      EXPECT_EQ(contents(path), *c.before) << c.name;
    }

    const Status committed = (*file)->commit();
    ASSERT_TRUE(committed.ok()) << c.name << ": " << committed.error().message();
    EXPECT_EQ(contents(path), c.after) << c.name;
    // Assigning an error drops the FailedIdsFile the result held, so the listing below is taken
    // after its destructor ran and would show any working file left beside the list.
    file = Error::local("released");
    EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"failed.txt"}) << c.name;
  }
}

TEST(FailedIdsFile, LeavesNothingBehindWhenNotCommitted) {
  const corvane::testing::TempDir dir;
  dir.write("failed.txt", "d-7\n");
  {
    // The inner scope ends the object's life without a commit; the checks after it see what its
    // destructor left.
    auto file = FailedIdsFile::create(dir.file("failed.txt"));
    ASSERT_TRUE(file.ok()) << file.error().message();
    (*file)->add("d-1");
    // Two entries: the old failed.txt and the uncommitted one next to it.
    EXPECT_EQ(filesIn(dir.path()).size(), 2u);
  }
  EXPECT_EQ(filesIn(dir.path()), std::vector<std::string>{"failed.txt"});
  EXPECT_EQ(contents(dir.file("failed.txt")), "d-7\n");
}

TEST(FailedIdsFile, SaysWhyItCannotWrite) {
  const corvane::testing::TempDir dir;
  // A plain file, so that a path going through it as if it were a folder fails with "Not a
  // directory".
  dir.write("file", "");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {dir.file("missing/failed.txt"),
       "cannot write " + dir.file("missing/failed.txt") + ": No such file or directory"},
      {dir.file("file/failed.txt"), "cannot write " + dir.file("file/failed.txt") + ": Not a directory"},
  };
  for (const auto& c : cases) {
    // Both paths must be refused here already, before an id is added or a commit tried.
    const auto file = FailedIdsFile::create(c.path);
    ASSERT_FALSE(file.ok()) << c.path;
    EXPECT_EQ(file.error().message(), c.error);
  }

  // The rename fails when a folder holds the file's name; the folder stays.
  std::filesystem::create_directory(dir.file("taken"));
  dir.write("taken/inside", "x");
  // Creation succeeds although a folder has this name, since the target is not touched until the
  // commit; the error therefore comes from commit().
  auto file = FailedIdsFile::create(dir.file("taken"));
  ASSERT_TRUE(file.ok()) << file.error().message();
  (*file)->add("d-1");
  const Status committed = (*file)->commit();
  ASSERT_FALSE(committed.ok());
  EXPECT_EQ(committed.error().message(), "cannot write " + dir.file("taken") + ": Is a directory");
  file = Error::local("released");
  EXPECT_EQ(filesIn(dir.path()), (std::vector<std::string>{"file", "taken"}));
}

}  // namespace
}  // namespace corvane::reconfigcli
