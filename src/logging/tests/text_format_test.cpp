/*
 * Checks the exact text of values, times and whole lines in the plain and the terminal format.
 * Most tests are tables of input and expected output. Times come from one fixed instant, and a
 * scoped helper sets the time zone, so the results do not depend on the clock or zone of the
 * machine.
 */
#include "logging/text_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace corvane::logging {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// 2026-12-15T03:55:26Z
const system_clock::time_point kTime = system_clock::time_point(seconds(1797306926));

// Sets the process time zone for one scope and puts the former one back at its end. The
// environment belongs to the whole process, so two of these must not overlap on different threads.
// tzset makes the C library take up each change.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (saved_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", saved_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string saved_;
};

TEST(ValueQuoting, BareWhenPlainElseQuotedWithEscapes) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"info", "info"},
      {"a-b.c_d/e@f^g+h09", "a-b.c_d/e@f^g+h09"},
      {"Shutting down", "\"Shutting down\""},
      {"Shutdown()", "\"Shutdown()\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x1f\x7f", 3), "\"\\x01\\x1f\\x7f\""},
      {std::string("nul\0", 4), "\"nul\\x00\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                   // é stays as is
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK stays as is
      {"\xff" "a", "\"\\xffa\""},                           // invalid UTF-8 byte
      {"\xc3", "\"\\xc3\""},                                 // truncated sequence
      {"\xc2\xa0", "\"\\u00a0\""},                           // no-break space
      {"\xc2\x85", "\"\\u0085\""},                           // C1 control
      {"\xe2\x80\xa8", "\"\\u2028\""},                       // line separator
      {"\xf3\xb0\x80\x80", "\"\\U000f0000\""},               // private use plane
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},          // emoji stays as is
  };
  for (const auto& c : cases) {
    std::string out;
    appendValue(out, c.in);
    EXPECT_EQ(out, c.out) << "input: " << c.in;
  }
}

TEST(Rfc3339Local, WritesZOrTheLocalOffset) {
  {
    LocalZone zone("UTC");
    EXPECT_EQ(rfc3339Local(kTime), "2026-12-15T03:55:26Z");
  }
  {
    // POSIX zone strings count hours west of UTC as positive, so "-05:30" here means five and a
    // half hours ahead and prints as +05:30.
    LocalZone zone("IST-05:30");
    EXPECT_EQ(rfc3339Local(kTime), "2026-12-15T09:25:26+05:30");
  }
  {
    // The opposite sign: three hours behind UTC, so 03:55 becomes 00:55 on the same day.
    LocalZone zone("BRT+03");
    EXPECT_EQ(rfc3339Local(kTime), "2026-12-15T00:55:26-03:00");
  }
}

// The fields are given out of order to show the sorting. An empty field value keeps its key and
// prints as `empty=`.
TEST(PlainLine, KeysInFixedThenSortedOrder) {
  LocalZone zone("UTC");
  Entry entry{.time = kTime,
              .level = Level::Info,
              .message = "Listening for gRPC via http2 on port 3000",
              .fields = {{"zeta", "1"}, {"component", "ReconfigGrpcServer"}, {"empty", ""}, {"error", "no route"}}};
  EXPECT_EQ(formatPlainLine(entry, {}),
            "time=\"2026-12-15T03:55:26Z\" level=info msg=\"Listening for gRPC via http2 on port 3000\" "
            "component=ReconfigGrpcServer empty= error=\"no route\" zeta=1\n");
}

TEST(PlainLine, VariantsOfTheFixedKeys) {
  LocalZone zone("UTC");
  struct Case {
    Entry entry;
    FormatOptions options;
    std::string line;
  };
  // An empty message drops the msg key altogether. Fields named like a fixed key gain the prefix
  // "fields.", so no key appears twice.
  const Case cases[] = {
      {{kTime, Level::Trace, "Shutdown()", {}}, {.disableTimestamp = true}, "level=trace msg=\"Shutdown()\"\n"},
      {{kTime, Level::Warning, "", {{"a", "b"}}}, {}, "time=\"2026-12-15T03:55:26Z\" level=warning a=b\n"},
      {{kTime, Level::Fatal, "Failed executing", {{"error", "unknown flag --lambda-url"}}},
       {},
       "time=\"2026-12-15T03:55:26Z\" level=fatal msg=\"Failed executing\" error=\"unknown flag --lambda-url\"\n"},
      {{kTime, Level::Error, "x", {{"msg", "clash"}, {"level", "l"}}},
       {.disableTimestamp = true},
       "level=error msg=x fields.level=l fields.msg=clash\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatPlainLine(c.entry, c.options), c.line);
}

TEST(TerminalLine, ColoursLevelTextTimeAndPadding) {
  LocalZone zone("UTC");
  // Seven seconds before the entry, which gives the [0007] of the first case.
  const auto start = kTime - seconds(7);
  struct Case {
    Entry entry;
    FormatOptions options;
    std::string line;
  };
  // Fills a message of four characters, such as "Done", to the 44-character column; the one-letter
  // messages below need 43 spaces. The space after the padding is written even when no field
  // follows. "Boom\n" also counts as four, as its newline is dropped.
  const std::string pad40(40, ' ');
  const Case cases[] = {
      // before the command line is read: seconds since start
      {{kTime, Level::Info, "Done", {}},
       {},
       "\x1b[36mINFO\x1b[0m[0007] Done" + pad40 + " \n"},
      {{kTime, Level::Error, "Boom\n", {{"error", "bad thing"}, {"a", "1"}}},
       {.fullTimestamp = true},
       "\x1b[31mERRO\x1b[0m[2026-12-15T03:55:26Z] Boom" + pad40 +
           "  \x1b[31ma\x1b[0m=1 \x1b[31merror\x1b[0m=\"bad thing\"\n"},
      {{kTime, Level::Warning, "W", {}}, {.disableTimestamp = true}, "\x1b[33mWARN\x1b[0m W" + std::string(43, ' ') + " \n"},
      {{kTime, Level::Debug, "D", {}}, {.disableTimestamp = true}, "\x1b[37mDEBU\x1b[0m D" + std::string(43, ' ') + " \n"},
      {{kTime, Level::Trace, "T", {}}, {.disableTimestamp = true}, "\x1b[37mTRAC\x1b[0m T" + std::string(43, ' ') + " \n"},
      {{kTime, Level::Fatal, "F", {}}, {.disableTimestamp = true}, "\x1b[31mFATA\x1b[0m F" + std::string(43, ' ') + " \n"},
      {{kTime, Level::Panic, "P", {}}, {.disableTimestamp = true}, "\x1b[31mPANI\x1b[0m P" + std::string(43, ' ') + " \n"},
      // padding counts characters, not bytes
      {{kTime, Level::Info, "caf\xc3\xa9", {}}, {.disableTimestamp = true},
       "\x1b[36mINFO\x1b[0m caf\xc3\xa9" + pad40 + " \n"},
      // a message longer than the column is not cut
      {{kTime, Level::Info, std::string(50, 'm'), {}}, {.disableTimestamp = true},
       "\x1b[36mINFO\x1b[0m " + std::string(50, 'm') + " \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatTerminalLine(c.entry, c.options, start), c.line);
}

}  // namespace
}  // namespace corvane::logging
