// The CPU lists of CPU_AFFINITY, read as the kernel and taskset write them.
#include "app/cpu_affinity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::app {
namespace {

// Reads a set back in ascending order without repeats, which is why "2,2,1-2" is expected as {1,
// 2}.
std::vector<int> members(const cpu_set_t& cpus) {
  std::vector<int> out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) out.push_back(cpu);
  }
  return out;
}

// Leading zeros do not make a number octal or invalid, and CPU_SETSIZE - 1 is the highest CPU
// accepted.
TEST(CpuList, ReadsNumbersAndRanges) {
  const struct {
    std::string text;
    std::vector<int> cpus;
  } cases[] = {
      {"0", {0}},
      {"0,2", {0, 2}},
      {"1-3", {1, 2, 3}},
      {"0-1,4", {0, 1, 4}},
      {"2,2,1-2", {1, 2}},
      {"5-5", {5}},
      {"007", {7}},
      {std::to_string(CPU_SETSIZE - 1), {CPU_SETSIZE - 1}},
  };
  for (const auto& c : cases) {
    const auto cpus = parseCpuList(c.text);
    // Checked before the result is dereferenced below; a failure ends the test, so later cases do
    // not run.
    ASSERT_TRUE(cpus.ok()) << c.text << ": " << cpus.error().message();
    EXPECT_EQ(members(*cpus), c.cpus) << c.text;
  }
}

// Signs, blanks, hexadecimal and empty items are all refused with the same reason; a well-formed
// range that runs backwards has its own.
TEST(CpuList, RefusesAnythingElseSayingWhy) {
  const std::string notAList = " is not a list of CPUs such as 0 or 0,2 or 1-3: ";
  const std::string items = "each item is a CPU number below " + std::to_string(CPU_SETSIZE) + " or a range of two";
  const struct {
    std::string text;
    std::string why;
  } cases[] = {
      {"", items},
      {"x", items},
      {"1,", items},
      {",1", items},
      {"0,,1", items},
      {"-1", items},
      {"1-", items},
      {"1-2-3", items},
      {" 1", items},
      {"1 ", items},
      {"+1", items},
      {"0x1", items},
      {std::to_string(CPU_SETSIZE), items},
      {"99999999999", items},
      {"3-1", "a range ends below its start"},
  };
  for (const auto& c : cases) {
    const auto cpus = parseCpuList(c.text);
    ASSERT_FALSE(cpus.ok()) << c.text;
    // For "3-1" the parts join to: "3-1" is not a list of CPUs such as 0 or 0,2 or 1-3: a range
    // ends below its start.
    EXPECT_EQ(cpus.error().message(), "\"" + c.text + "\"" + notAList + c.why);
  }
}

}  // namespace
}  // namespace corvane::app
