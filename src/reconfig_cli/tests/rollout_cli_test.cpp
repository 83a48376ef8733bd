// corvane-reconfig rollout against a real gRPC server on loopback that
// answers each device as its id says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/loopback_server.h"
#include "reconfig_cli/tests/cli_output.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace corvane::reconfigcli {
namespace {

namespace reconfigpb = corvane::reconfig::v1;
using namespace std::chrono_literals;
using corvane::testing::ChildProcess;
using corvane::testing::runProcess;
using corvane::testing::TempDir;
using Clock = std::chrono::steady_clock;

// Answers ReconfigureDevice by the device id's first letter:
//   c  reconfigured, with the configuration "config-<id>"
//   u  unchanged
//   f  UNAVAILABLE "the Store is down"
//   n  NOT_FOUND "device \"<id>\" not found"
//   t  only once the caller gave up
//   s  reconfigured, once the test opens the gate
//   w  unchanged, once the calls in flight reached the number the test set
//      (or after 5 seconds)
// and notes every call it received.
class FleetReconfig final : public reconfigpb::Reconfig::Service {
 public:
  // Arrival is on the steady clock, for measuring spans between calls; the deadline stays on the
  // system clock, as gRPC hands it over, so that tests can compare it with the wall-clock time
  // around a run.
  struct Seen {
    std::string deviceId;
    Clock::time_point arrived;
    std::chrono::system_clock::time_point deadline;
  };

  // The gate stays open once opened: every waiting "s" call wakes, and later ones pass without
  // waiting. A test that needs it shut again has to use a new service.
  void openGate() {
    std::lock_guard lock(mutex_);
    gateOpen_ = true;
    changed_.notify_all();
  }
  // To be called before the calls start, since a call compares the number in flight with this one
  // when it arrives. Left at 0 it matches nothing, as a call counts itself first, and a "w" call
  // then waits its full 5 seconds.
  void waitForCompany(int inFlight) {
    std::lock_guard lock(mutex_);
    company_ = inFlight;
  }
  // Returns a copy made under the lock, so a test can walk through it while handlers still add
  // calls.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Sorted, because devices running side by side arrive in no fixed order. Repeats are kept, so a
  // device called twice shows up.
  std::vector<std::string> seenIds() const {
    std::vector<std::string> ids;
    for (const auto& s : seen()) ids.push_back(s.deviceId);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  // Sleeps until a handler's notification makes the count large enough; false means the time ran
  // out first. Calls count from their arrival, so this can return while they are still being
  // answered.
  bool waitUntilSeen(std::size_t calls, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return seen_.size() >= calls; });
  }
  int mostInFlight() const {
    std::lock_guard lock(mutex_);
    return mostInFlight_;
  }

  // Records the call before answering it, so tests can see calls that are still held. The lock is
  // taken here and passed to answer(), which gives it up while it waits and holds it again on
  // return; both changes of inFlight_ are therefore guarded.
  grpc::Status ReconfigureDevice(grpc::ServerContext* context, const reconfigpb::ReconfigureDeviceRequest* request,
                                 reconfigpb::ReconfigureDeviceResponse* response) override {
    const std::string& id = request->device_id();
    std::unique_lock lock(mutex_);
    seen_.push_back({id, Clock::now(), context->deadline()});
    ++inFlight_;
    mostInFlight_ = std::max(mostInFlight_, inFlight_);
    // Counts how often the number in flight climbed to the wanted one, rather than keeping a flag,
    // so that a later round of "w" calls can wait for a climb of its own.
    if (inFlight_ == company_) ++companyReached_;
    changed_.notify_all();
    const grpc::Status status = answer(*context, id, *response, lock);
    --inFlight_;
    return status;
  }

 private:
  // Entered and left with the lock held. A branch that waits must release it meanwhile, or no
  // other call could be recorded and neither the gate nor the company could be reached.
  grpc::Status answer(grpc::ServerContext& context, const std::string& id,
                      reconfigpb::ReconfigureDeviceResponse& response, std::unique_lock<std::mutex>& lock) {
    // An empty id has no first letter to read, so it is sent to the default branch.
    switch (id.empty() ? '?' : id[0]) {
      case 'c':
        response.set_device_was_reconfigured(true);
        response.set_device_config_id("config-" + id);
        return grpc::Status::OK;
      case 'u':
        response.set_device_config_id("config-kept");
        return grpc::Status::OK;
      case 'f': return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the Store is down");
      case 'n': return grpc::Status(grpc::StatusCode::NOT_FOUND, "device \"" + id + "\" not found");
      case 't':
        // Polls for cancellation without the lock, so other devices are answered meanwhile. The
        // loop ends after 6000 steps of 10 ms, about 60 seconds, if the caller keeps waiting; the
        // INTERNAL status then tells that no deadline took effect.
        lock.unlock();
        for (int i = 0; i < 6000 && !context.IsCancelled(); ++i) std::this_thread::sleep_for(10ms);
        // Taken back because the caller lowers inFlight_ right after this returns.
        lock.lock();
        return grpc::Status(grpc::StatusCode::INTERNAL, "the caller did not give up");
      case 's':
        // The 30 seconds keep a test that fails before opening the gate from hanging; the answer
        // is the same either way.
        changed_.wait_for(lock, 30s, [&] { return gateOpen_; });
        response.set_device_was_reconfigured(true);
        response.set_device_config_id("config-" + id);
        return grpc::Status::OK;
      case 'w': {
        // The lock has been held since the arrival was counted, so equality here means that this
        // very call completed the company. Its own increment is then subtracted and it passes at
        // once. With a company of 3, the first two calls read 0 and wait for more than 0; the
        // third raises the count to 1, also takes 0 as its mark, and its notification frees the
        // others.
        const int reachedBefore = companyReached_ - (inFlight_ == company_ ? 1 : 0);
        // After 5 seconds without company the answer is still OK, so too little concurrency shows
        // in mostInFlight() and not as a failed device.
        changed_.wait_for(lock, 5s, [&] { return companyReached_ > reachedBefore; });
        return grpc::Status::OK;
      }
      default: return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "no such test device");
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
  bool gateOpen_ = false;
  int inFlight_ = 0;
  int mostInFlight_ = 0;
  int company_ = 0;
  int companyReached_ = 0;
};

// Makes output comparable when devices finish in any order. A missing newline at the end makes no
// difference, and empty text gives no lines.
std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Builds the whole summary table the program should print. The measured values are stars, because
// the output is compared after withoutTimes() went over it.
std::string summary(int devices, int reconfigured, int unchanged, int failed, int duplicates, int notTried) {
  auto row = [](const std::string& label, const std::string& value) {
    // Values start at column 20: "devices" is followed by 13 spaces and "skipped duplicates", the
    // longest label, by 2. A label longer than 20 would make the unsigned subtraction wrap around.
    return label + std::string(20 - label.size(), ' ') + value + "\n";
  };
  return row("devices", std::to_string(devices)) + row("reconfigured", std::to_string(reconfigured)) +
         row("unchanged", std::to_string(unchanged)) + row("failed", std::to_string(failed)) +
         row("skipped duplicates", std::to_string(duplicates)) + row("not tried", std::to_string(notTried)) +
         row("elapsed", "*s") + row("calls/s", "*");
}

// How the failure of an "f" device reads for people: the status code's name, then the server's
// message. The JSON form in failedLine() keeps the two apart.
const std::string kUnavailable = "UNAVAILABLE: the Store is down";

// The id is pasted in as it is, here and in the two helpers below, so ids that JSON has to escape
// need their expected lines written out or passed in already escaped.
std::string failedLine(const std::string& id) {
  return R"({"deviceId":")" + id + R"(","outcome":"failed","code":"UNAVAILABLE","error":"the Store is down"})";
}
std::string reconfiguredLine(const std::string& id) {
  return R"({"deviceId":")" + id + R"(","outcome":"reconfigured","configId":"config-)" + id + R"("})";
}
// No configId is expected, although the service answers "config-kept" for a "u" device.
std::string unchangedLine(const std::string& id) { return R"({"deviceId":")" + id + R"(","outcome":"unchanged"})"; }

class ReconfigCliRollout : public ::testing::Test {
 protected:
  // The program with `args` after --server, its standard input `input` when
  // given: "<" from a file, "|" through a pipe.
  corvane::testing::ProcessResult rollout(const std::vector<std::string>& args,
                                          const std::optional<std::string>& input = std::nullopt,
                                          char through = '<') {
    // The server's address goes before the caller's arguments, so these may mix options, the
    // command and ids in the order a case wants to try.
    std::vector<std::string> all{"--server", server_.address()};
    all.insert(all.end(), args.begin(), args.end());
    if (!input) return runProcess(CLI_BINARY, all);
    const std::string file = dir_.write("stdin.txt", *input);
    // With sh -c, the first argument after the script becomes $0, here the program, and the rest
    // become "$@", which keeps spaces and quotes in them intact. In both forms the shell's exit
    // status is the program's: exec replaces the shell, and a pipeline reports its last command.
    const std::string script = through == '<' ? "exec \"$0\" \"$@\" < \"$STDIN_FILE\""
                                              : "cat \"$STDIN_FILE\" | \"$0\" \"$@\"";
    all.insert(all.begin(), {"-c", script, CLI_BINARY});
    return runProcess("/bin/sh", all, {{"STDIN_FILE", file}});
  }

  // Declared before server_, which is built with its address: members are destroyed in reverse
  // order, so the server is gone before the service.
  FleetReconfig service_;
  fakes::LoopbackServer server_{{&service_}};
  TempDir dir_;
};

// Runs whole rollouts and checks the places a result shows up: exit status, both output streams,
// the --failed list and the calls the service received. Most comparisons are sorted, since several
// devices run at once unless a case asks for a concurrency of 1.
TEST_F(ReconfigCliRollout, ReconfiguresEveryDeviceOnceAndSaysHowEachWent) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "FROM" stands for the file of `file`, "FAILED" for the --failed file
    std::optional<std::string> file;
    std::optional<std::string> input;  // standard input
    char through;                      // of standard input: '<' a file, '|' a pipe
    std::vector<std::string> jsonLines;
    std::vector<std::string> devices;  // those called
    std::string failureNotes;  // on standard error without --json, in any order
    std::string summary;
    std::string failedFile;  // in any order when more than one device runs at a time
    int exitCode;
  };
  // In "file and arguments, for people", the arguments f-9 and c-1 come first. The file then
  // repeats c-1, u-1 and f-9, which makes 3 duplicates, and adds u-1, f-1, c-2 and n-1, which
  // makes 6 devices. Spaces, tabs and carriage returns around an id are dropped, and blank lines
  // and lines starting with # do not count.
  const Case cases[] = {
      {"arguments, JSON",
       {"--json", "--failed", "FAILED", "rollout", "c-1", "u-1", "f-1"},
       std::nullopt, std::nullopt, '<',
       {reconfiguredLine("c-1"), unchangedLine("u-1"), failedLine("f-1")},
       {"c-1", "u-1", "f-1"},
       "",
       summary(3, 1, 1, 1, 0, 0),
       "f-1\n",
       3},
      {"every device succeeds",
       {"rollout", "c-1", "u-1", "c-2", "--json", "--failed=FAILED", "--concurrency", "1"},
       std::nullopt, std::nullopt, '<',
       {reconfiguredLine("c-1"), unchangedLine("u-1"), reconfiguredLine("c-2")},
       {"c-1", "u-1", "c-2"},
       "",
       summary(3, 2, 1, 0, 0, 0),
       "",
       0},
      {"file and arguments, for people",
       {"--failed", "FAILED", "rollout", "--from", "FROM", "f-9", "c-1"},
       "# the fleet\n\n  c-1\nu-1\t\r\nf-1\n   \n# f-2 is retired\nu-1\nc-2\nf-9\nn-1\n",
       std::nullopt, '<',
       {},
       {"f-9", "c-1", "u-1", "f-1", "c-2", "n-1"},
       "f-9: " + kUnavailable + "\nf-1: " + kUnavailable + "\nn-1: NOT_FOUND: device \"n-1\" not found\n",
       summary(6, 2, 1, 3, 3, 0),
       "f-9\nf-1\nn-1\n",
       3},
      {"standard input from a file",
       {"--json", "--failed", "FAILED", "rollout", "--from", "-"},
       std::nullopt, "u-1\n#c-9\n\nf-1\nu-1\n c-1 \n", '<',
       {unchangedLine("u-1"), failedLine("f-1"), reconfiguredLine("c-1")},
       {"u-1", "f-1", "c-1"},
       "",
       summary(3, 1, 1, 1, 1, 0),
       "f-1\n",
       3},
      {"standard input through a pipe",
       {"--json", "--failed", "FAILED", "rollout", "u-2", "--from", "-", "--concurrency", "2"},
       std::nullopt, "u-1\n#c-9\n\nu-2\nc-1\nc-1\n", '|',
       {unchangedLine("u-2"), unchangedLine("u-1"), reconfiguredLine("c-1")},
       {"u-2", "u-1", "c-1"},
       "",
       summary(3, 1, 2, 0, 2, 0),
       "",
       0},
      {"an empty list",
       {"--json", "--failed", "FAILED", "rollout", "--from", "FROM"},
       "# nothing yet\n\n", std::nullopt, '<',
       {},
       {},
       "",
       summary(0, 0, 0, 0, 0, 0),
       "",
       0},
      {"the deadline of each call",
       {"--json", "--timeout", "1", "--failed", "FAILED", "rollout", "t-1", "u-1"},
       std::nullopt, std::nullopt, '<',
       {R"({"deviceId":"t-1","outcome":"failed","code":"DEADLINE_EXCEEDED","error":"Deadline Exceeded"})",
        unchangedLine("u-1")},
       {"t-1", "u-1"},
       "",
       summary(2, 0, 1, 1, 0, 0),
       "t-1\n",
       3},
      {"ids JSON must escape",
       {"--json", "--failed", "FAILED", "rollout", "--from", "FROM"},
       "n-\"quoted\"\\\nc-tab\there\n", std::nullopt, '<',
       {R"({"deviceId":"n-\"quoted\"\\","outcome":"failed","code":"NOT_FOUND",)"
        R"("error":"device \"n-\"quoted\"\\\" not found"})",
        R"({"deviceId":"c-tab\there","outcome":"reconfigured","configId":"config-c-tab\there"})"},
       {"n-\"quoted\"\\", "c-tab\there"},
       "",
       summary(2, 1, 0, 1, 0, 0),
       "n-\"quoted\"\\\n",
       3},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    const std::string from = c.file ? dir.write("ids.txt", *c.file) : "";
    const std::string failed = dir.file("failed.txt");
    std::vector<std::string> args;
    // The paths differ for each case's folder, so the table holds placeholders, including one in
    // the --failed=FILE spelling.
    for (const auto& arg : c.args) {
      if (arg == "FROM") {
        args.push_back(from);
      } else if (arg == "FAILED") {
        args.push_back(failed);
      } else {
        args.push_back(arg == "--failed=FAILED" ? "--failed=" + failed : arg);
      }
    }
    // service_ is shared by all cases and keeps every call, so the calls of this run are those
    // recorded after this point.
    const auto before = service_.seen().size();
    const auto result = rollout(args, c.input, c.through);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    // --json decides which stream holds what: with it, the device lines are on standard output and
    // the summary on standard error; without it, the summary is on standard output and the
    // failures on standard error.
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    if (json) {
      EXPECT_EQ(sortedLines(result.out), sorted(c.jsonLines)) << c.name;
      EXPECT_EQ(withoutTimes(result.err), c.summary) << c.name;
    } else {
      EXPECT_EQ(withoutTimes(result.out), c.summary) << c.name;
      EXPECT_EQ(sortedLines(result.err), sortedLines(c.failureNotes)) << c.name;
    }
    // "(none)" stands for a list that does not exist, which would differ from an empty one. A
    // rollout without failures must still leave the file, with nothing in it.
    EXPECT_EQ(sortedLines(contents(failed).value_or("(none)")), sortedLines(c.failedFile)) << c.name;
    // Each device was called once.
    const auto seen = service_.seen();
    std::vector<std::string> called;
    // Repeats are kept on both sides of the comparison, so a second call for a skipped duplicate
    // would fail it.
    for (auto s = seen.begin() + static_cast<std::ptrdiff_t>(before); s != seen.end(); ++s) {
      called.push_back(s->deviceId);
    }
    EXPECT_EQ(sorted(called), sorted(c.devices)) << c.name;
  }
}

// One device at a time makes the order certain, so the list is compared unsorted here. The second
// f-3 is a duplicate: it is neither tried nor listed again.
TEST_F(ReconfigCliRollout, WritesTheFailedIdsInTheOrderTheyFailed) {
  const std::string failed = dir_.file("failed.txt");
  const auto result = rollout({"--concurrency", "1", "--failed", failed, "rollout", "f-3", "u-1", "f-1", "n-2",
                               "c-1", "f-3", "f-2"});
  EXPECT_EQ(result.exitCode, 3) << result.err;
  EXPECT_EQ(contents(failed), "f-3\nf-1\nn-2\nf-2\n");
  // The list is the input of a retry, which tries exactly those.
  const auto retry = rollout({"--json", "--concurrency", "1", "rollout", "--from", failed});
  const std::string notFound = R"({"deviceId":"n-2","outcome":"failed","code":"NOT_FOUND",)"
                               R"("error":"device \"n-2\" not found"})";
  EXPECT_EQ(retry.out,
            failedLine("f-3") + "\n" + failedLine("f-1") + "\n" + notFound + "\n" + failedLine("f-2") + "\n");
  EXPECT_EQ(retry.exitCode, 3);
}

// The first three cases must stop before a device is touched. The last one runs its device and
// fails when the list is put in place.
TEST_F(ReconfigCliRollout, RefusesInputItCannotReadOrAFailedListItCannotWriteBeforeAnyCall) {
  const std::string folder = dir_.path().string();
  const std::string unwritten = dir_.file("failed.txt");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"rollout", "--from", dir_.file("missing.txt"), "--failed", unwritten},
       "Error: cannot read " + dir_.file("missing.txt") + ": No such file or directory\n"},
      {{"rollout", "c-1", "--from", folder, "--failed", unwritten},
       "Error: cannot read " + folder + ": Is a directory\n"},
      {{"--json", "rollout", "c-1", "--failed", dir_.file("missing/failed.txt")},
       "Error: cannot write " + dir_.file("missing/failed.txt") + ": No such file or directory\n"},
      {{"rollout", "c-1", "--failed", folder}, ""},  // a folder in the list's place: found at the end
  };
  // The order of the cases matters: the check that the service saw no call holds because the one
  // case that does call a device comes last.
  for (const auto& c : cases) {
    const auto result = rollout(c.args);
    EXPECT_EQ(result.exitCode, 3) << c.args.back();
    if (!c.error.empty()) {
      EXPECT_EQ(result.out, "") << c.args.back();
      EXPECT_EQ(result.err, c.error) << c.args.back();
      EXPECT_TRUE(service_.seen().empty()) << c.args.back();
    } else {
      // The device succeeded and the summary is still printed, yet the exit status is 3, as the
      // list could not be written.
      EXPECT_EQ(withoutTimes(result.out), summary(1, 1, 0, 0, 0, 0));
      EXPECT_EQ(result.err, "Error: cannot write " + folder + ": Is a directory\n");
    }
  }
  // Refused input leaves no --failed file either, not even an empty one.
  EXPECT_FALSE(std::filesystem::exists(unwritten));
  EXPECT_EQ(service_.seenIds(), std::vector<std::string>{"c-1"});
}

// SIGINT or SIGTERM: the devices in flight finish, no other starts, and the
// ids never tried join the failed ones in the list, for a retry.
TEST_F(ReconfigCliRollout, StopsAtSigintOrSigtermAfterTheDevicesInFlight) {
  struct Case {
    std::vector<int> signals;
    bool json;
  };
  const Case cases[] = {{{SIGINT}, true}, {{SIGTERM}, false}, {{SIGINT, SIGINT}, true}, {{SIGTERM, SIGINT}, false}};
  // Two at once: f-0 fails, then s-1 and s-2 hold both threads until the gate opens.
  const std::string ids = "f-0\ns-1\ns-2\nf-1\n# a comment\nc-1\nu-1\ns-1\nf-2\n";
  for (const auto& c : cases) {
    // A new service for each case, because an opened gate cannot be shut and earlier calls would
    // spoil the count waited for below.
    FleetReconfig service;
    fakes::LoopbackServer server({&service});
    const std::string from = dir_.write("ids.txt", ids);
    // The number of signals and the JSON flag make the name different for each of the four cases:
    // 11, 10, 21 and 20.
    const std::string failed = dir_.file("failed-" + std::to_string(c.signals.size()) + std::to_string(c.json));
    std::vector<std::string> args{"--server", server.address(), "--concurrency", "2", "--failed", failed,
                                  "rollout",  "--from",         from};
    if (c.json) args.push_back("--json");
    // Started in the background, since the test has to act while the program runs.
    ChildProcess child(CLI_BINARY, args);
    // With two threads, a third call can start only when f-0 has given its thread back. So once
    // three are seen, f-0 is over and the two "s" devices occupy both threads.
    ASSERT_TRUE(service.waitUntilSeen(3, 30s));
    for (const int signal : c.signals) child.sendSignal(signal);
    // Time for the signals to arrive while both devices are still in flight.
    std::this_thread::sleep_for(500ms);
    service.openGate();
    const auto result = child.wait();

    const std::string name = std::to_string(c.signals.front()) + " x" + std::to_string(c.signals.size());
    // The program has to end by itself after finishing its work, not be killed by the signal. The
    // status is 130 for SIGTERM as well as SIGINT, and a second signal changes nothing.
    EXPECT_EQ(result.signal, std::nullopt) << name;
    EXPECT_EQ(result.exitCode, 130) << name;
    EXPECT_EQ(service.seenIds(), (std::vector<std::string>{"f-0", "s-1", "s-2"})) << name;
    const std::string table = summary(7, 2, 0, 1, 1, 4);
    if (c.json) {
      EXPECT_EQ(sortedLines(result.out), sorted({failedLine("f-0"), reconfiguredLine("s-1"), reconfiguredLine("s-2")}))
          << name;
      EXPECT_EQ(withoutTimes(result.err), table) << name;
    } else {
      EXPECT_EQ(withoutTimes(result.out), table) << name;
      EXPECT_EQ(result.err, "f-0: " + kUnavailable + "\n") << name;
    }
    // The failed id comes first, then the untried ones in the order of the input, without the
    // duplicate s-1.
    EXPECT_EQ(contents(failed), "f-0\nf-1\nc-1\nu-1\nf-2\n") << name;
  }
}

// --canary and --max-failures: no device starts once a rule says stop; the
// ids never tried join the list of those that failed, the summary is
// followed by why it stopped, and the exit status is 5.
TEST_F(ReconfigCliRollout, StopsByItselfAndListsTheDevicesNeverTried) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // after --concurrency 1 --json --failed FILE
    std::vector<std::string> called;
    std::string summary;
    std::string stopped;  // the line after the summary, "" when none
    std::string failedFile;
    int exitCode;
  };
  // For the share of 25% with a minimum of 4, f-1 and f-2 alone would be 100% failures, but
  // nothing is judged until c-2 is the fourth to finish. Then 2 of 4 is 50%, above 25%, and c-3
  // and f-3 are not started. In the 50% case, the share is 1 of 2, 1 of 3 and finally 2 of 4:
  // reaching the limit is not passing it, so the rollout ends with status 3, not 5.
  const Case cases[] = {
      {"a canary that fails",
       {"--canary", "2", "rollout", "c-1", "f-1", "c-2", "u-1"},
       {"c-1", "f-1"},
       summary(4, 1, 0, 1, 0, 2),
       "Stopped: 1 of the 2 canary devices did not succeed (--canary 2)\n",
       "f-1\nc-2\nu-1\n",
       5},
      {"a canary that succeeds, then failures",
       {"--canary", "2", "rollout", "c-1", "u-1", "f-1", "c-2"},
       {"c-1", "u-1", "f-1", "c-2"},
       summary(4, 2, 1, 1, 0, 0),
       "",
       "f-1\n",
       3},
      {"a canary as long as the list",
       {"--canary", "3", "rollout", "c-1", "f-1", "u-1"},
       {"c-1", "f-1", "u-1"},
       summary(3, 1, 1, 1, 0, 0),
       "Stopped: 1 of the 3 canary devices did not succeed (--canary 3)\n",
       "f-1\n",
       5},
      {"a canary longer than the list",
       {"--canary", "5", "rollout", "c-1", "f-1"},
       {"c-1", "f-1"},
       summary(2, 1, 0, 1, 0, 0),
       "Stopped: 1 of the 2 canary devices did not succeed (--canary 5)\n",
       "f-1\n",
       5},
      {"a canary longer than the list, all well",
       {"--canary", "5", "rollout", "c-1", "u-1"},
       {"c-1", "u-1"},
       summary(2, 1, 1, 0, 0, 0),
       "",
       "",
       0},
      {"the first failure",
       {"--max-failures", "0", "rollout", "c-1", "u-1", "n-1", "c-2", "f-1"},
       {"c-1", "u-1", "n-1"},
       summary(5, 1, 1, 1, 0, 2),
       "Stopped: 1 device did not succeed, more than --max-failures 0\n",
       "n-1\nc-2\nf-1\n",
       5},
      {"more failures than allowed",
       {"--max-failures", "1", "rollout", "f-1", "c-1", "f-2", "c-2", "f-3"},
       {"f-1", "c-1", "f-2"},
       summary(5, 1, 0, 2, 0, 2),
       "Stopped: 2 devices did not succeed, more than --max-failures 1\n",
       "f-1\nf-2\nc-2\nf-3\n",
       5},
      {"as many failures as allowed",
       {"--max-failures", "2", "rollout", "f-1", "c-1", "f-2", "c-2"},
       {"f-1", "c-1", "f-2", "c-2"},
       summary(4, 2, 0, 2, 0, 0),
       "",
       "f-1\nf-2\n",
       3},
      {"a share of failures, judged after the minimum",
       {"--max-failures", "25%", "--min-finished", "4", "rollout", "f-1", "f-2", "c-1", "c-2", "c-3", "f-3"},
       {"f-1", "f-2", "c-1", "c-2"},
       summary(6, 2, 0, 2, 0, 2),
       "Stopped: 2 of 4 finished devices did not succeed (50.0%), more than --max-failures 25%\n",
       "f-1\nf-2\nc-3\nf-3\n",
       5},
      {"a share of failures never passed",
       {"--max-failures=50%", "--min-finished=2", "rollout", "f-1", "c-1", "u-1", "f-2"},
       {"f-1", "c-1", "u-1", "f-2"},
       summary(4, 1, 1, 2, 0, 0),
       "",
       "f-1\nf-2\n",
       3},
      {"both rules, the canary first",
       {"--canary", "1", "--max-failures", "5", "rollout", "f-1", "c-1"},
       {"f-1"},
       summary(2, 0, 0, 1, 0, 1),
       "Stopped: 1 of the 1 canary devices did not succeed (--canary 1)\n",
       "f-1\nc-1\n",
       5},
  };
  for (const auto& c : cases) {
    // A new service keeps the list of calls to this case alone, so it can be compared whole.
    FleetReconfig service;
    fakes::LoopbackServer server({&service});
    const std::string failed = dir_.file("failed.txt");
    // With one thread, the next device starts only after the last one was judged, which makes the
    // exact point of the stop predictable.
    std::vector<std::string> args{"--server", server.address(), "--concurrency", "1", "--json", "--failed", failed};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto result = runProcess(CLI_BINARY, args);
    EXPECT_EQ(result.exitCode, c.exitCode) << c.name << ": " << result.err;
    std::vector<std::string> called;
    for (const auto& seen : service.seen()) called.push_back(seen.deviceId);
    EXPECT_EQ(called, c.called) << c.name;
    // One JSON line for each device called, in order.
    std::string lines;
    // The expected lines follow from the ids: the first letter picks the outcome, as it does in
    // the service, and whatever is not c, u or f is taken as an "n" device.
    for (const auto& id : c.called) {
      lines += (id[0] == 'c' ? reconfiguredLine(id) : id[0] == 'u' ? unchangedLine(id)
                : id[0] == 'f'  ? failedLine(id)
                                : R"({"deviceId":")" + id + R"(","outcome":"failed","code":"NOT_FOUND",)" +
                                     R"("error":"device \")" + id + R"(\" not found"})") +
               "\n";
    }
    EXPECT_EQ(result.out, lines) << c.name;
    // The reason comes right after the summary on the same stream; c.stopped is empty when no rule
    // stopped the rollout, and then nothing may follow the table.
    EXPECT_EQ(withoutTimes(result.err), c.summary + c.stopped) << c.name;
    EXPECT_EQ(contents(failed), c.failedFile) << c.name;
  }
}

// Without --json the reason follows the failures and the summary on standard error.
TEST_F(ReconfigCliRollout, SaysWhyItStoppedToPeople) {
  // Here f-1 is the first failure and already more than 0, so c-1 is not tried and counts in the
  // summary's last argument.
  const auto result = rollout({"--concurrency", "1", "--max-failures", "0", "rollout", "u-1", "f-1", "c-1"});
  EXPECT_EQ(result.exitCode, 5);
  EXPECT_EQ(withoutTimes(result.out), summary(3, 0, 1, 1, 0, 1));
  EXPECT_EQ(result.err, "f-1: " + kUnavailable + "\nStopped: 1 device did not succeed, more than --max-failures 0\n");
}

// The canary's devices run alone, at the concurrency; the devices in flight
// when a rule stops the rollout finish and are reported.
TEST_F(ReconfigCliRollout, RunsTheCanaryAloneAndFinishesTheDevicesInFlightAfterAStopRule) {
  {
    // No --concurrency is given, so the default of 8 would have room for all four devices. That
    // c-3 and u-4 stay away while the gate is shut is therefore due to the canary and not to busy
    // threads.
    FleetReconfig service;
    fakes::LoopbackServer server({&service});
    ChildProcess child(CLI_BINARY, {"--server", server.address(), "--json", "--canary", "2", "rollout", "s-1", "s-2",
                                    "c-3", "u-4"});
    ASSERT_TRUE(service.waitUntilSeen(2, 30s));
    std::this_thread::sleep_for(500ms);  // time for a third start, were there one
    EXPECT_EQ(service.seenIds(), (std::vector<std::string>{"s-1", "s-2"}));
    // Both canary devices now succeed, which lets the remaining two start.
    service.openGate();
    const auto result = child.wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(service.seenIds(), (std::vector<std::string>{"c-3", "s-1", "s-2", "u-4"}));
    EXPECT_EQ(sortedLines(result.out), sorted({reconfiguredLine("s-1"), reconfiguredLine("s-2"),
                                               reconfiguredLine("c-3"), unchangedLine("u-4")}));
  }
  {
    // The second half covers a stop with a device still running: f-1 breaks the limit of 0 while
    // s-1 waits at the gate.
    FleetReconfig service;
    fakes::LoopbackServer server({&service});
    const std::string failed = dir_.file("failed-in-flight.txt");
    // s-1 holds one thread while f-1 fails on the other.
    ChildProcess child(CLI_BINARY, {"--server", server.address(), "--json", "--concurrency", "2", "--max-failures", "0",
                                    "--failed", failed, "rollout", "s-1", "f-1", "c-1", "c-2"});
    ASSERT_TRUE(service.waitUntilSeen(2, 30s));
    // Time for the failure of f-1 to reach the program and stop the rollout. If the gate opened
    // sooner, s-1 could finish first and its thread could start c-1.
    std::this_thread::sleep_for(500ms);
    service.openGate();
    const auto result = child.wait();
    EXPECT_EQ(result.exitCode, 5) << result.err;
    EXPECT_EQ(service.seenIds(), (std::vector<std::string>{"f-1", "s-1"}));
    // Unsorted on purpose: f-1 was reported before the gate opened, so its line has to come before
    // that of s-1.
    EXPECT_EQ(result.out, failedLine("f-1") + "\n" + reconfiguredLine("s-1") + "\n");
    EXPECT_EQ(withoutTimes(result.err),
              summary(4, 1, 0, 1, 0, 2) + "Stopped: 1 device did not succeed, more than --max-failures 0\n");
    // s-1 was in flight and succeeded, so it is not listed; the failed id is followed by the two
    // that were not started.
    EXPECT_EQ(contents(failed), "f-1\nc-1\nc-2\n");
  }
}

// --ramp-start 2 --ramp-every 2 --rate 16: starts 0.5 s apart at first,
// twice as fast after each 2 devices that succeeded, up to 16 a second.
TEST_F(ReconfigCliRollout, StartsSlowlyAndSpeedsUpAsDevicesSucceed) {
  // The rate doubles from 2 to 4, 8 and 16 a second, so the top is reached after 6 successes; 8
  // devices are enough to pass through each step. One thread keeps the starts in line with the
  // successes.
  std::vector<std::string> args{"--rate", "16", "--ramp-start", "2", "--ramp-every", "2", "--concurrency", "1",
                                "--json", "rollout"};
  for (int i = 1; i <= 8; ++i) args.push_back("u-" + std::to_string(i));
  const auto result = rollout(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 8u);
  // From the second start to the last: 0.5 + 0.25 + 0.25 + 0.125 + 0.125 +
  // 0.0625 s at the soonest (as measured where the calls arrive, give or
  // take a call's own time), where 2 a second throughout would take 3 s and
  // 16 a second 0.375 s.
  const auto span = seen[7].arrived - seen[1].arrived;
  EXPECT_GE(span, 1250ms);
  EXPECT_LE(span, 2500ms);
}

// An id or a message holding control characters reaches people escaped,
// a JSON reader as the same string, and the --failed list as it was given.
TEST_F(ReconfigCliRollout, EscapesControlCharactersInWhatPeopleRead) {
  // Four ids: one with the ESC and BEL characters, one with a backslash and "x1b" as plain text,
  // one with U+009B and U+202E in UTF-8, and one with DEL. The literal is split after \x9b because
  // the "2" that follows would otherwise be read as part of the hex escape.
  const std::string ids = "n-\x1b]0;owned\x07\nn-\\x1b\nn-\xc2\x9b" "2J\xe2\x80\xae\nc-\x7f\n";
  const std::string from = dir_.write("ids.txt", ids);
  const std::string failed = dir_.file("failed.txt");
  const auto people = rollout({"--concurrency", "1", "--failed", failed, "rollout", "--from", from});
  EXPECT_EQ(people.exitCode, 3);
  // Bytes are shown as \x and two digits, and a real backslash is doubled, so the plain text
  // "\x1b" of the second id cannot be mistaken for the ESC character of the first.
  EXPECT_EQ(people.err,
            "n-\\x1b]0;owned\\x07: NOT_FOUND: device \"n-\\x1b]0;owned\\x07\" not found\n"
            "n-\\\\x1b: NOT_FOUND: device \"n-\\\\x1b\" not found\n"
            "n-\\xc2\\x9b2J\\xe2\\x80\\xae: NOT_FOUND: device \"n-\\xc2\\x9b2J\\xe2\\x80\\xae\" not found\n");
  EXPECT_EQ(withoutTimes(people.out), summary(4, 1, 0, 3, 0, 0));
  // The raw bytes, so that the list can be fed back as input. The DEL id was reconfigured and is
  // not in it.
  EXPECT_EQ(contents(failed), "n-\x1b]0;owned\x07\nn-\\x1b\nn-\xc2\x9b" "2J\xe2\x80\xae\n");

  const auto json = rollout({"--concurrency", "1", "--json", "rollout", "--from", from});
  // Takes the id in its JSON form, as it is pasted twice into the line.
  const auto notFound = [](const std::string& id) {
    return R"({"deviceId":")" + id + R"(","outcome":"failed","code":"NOT_FOUND","error":"device \")" + id +
           R"(\" not found"})" + "\n";
  };
  EXPECT_EQ(json.out, notFound(R"(n-\u001b]0;owned\u0007)") + notFound(R"(n-\\x1b)") +
                          notFound("n-\\u009b2J\xe2\x80\xae") +
                          R"({"deviceId":"c-\u007f","outcome":"reconfigured","configId":"config-c-\u007f"})" + "\n");
  // Both runs used service_, so each id appears twice, and with its raw bytes: the escaping is for
  // display and does not reach the server.
  EXPECT_EQ(sorted(service_.seenIds()),
            sorted({"n-\x1b]0;owned\x07", "n-\\x1b", "n-\xc2\x9b" "2J\xe2\x80\xae", "c-\x7f", "n-\x1b]0;owned\x07",
                    "n-\\x1b", "n-\xc2\x9b" "2J\xe2\x80\xae", "c-\x7f"}));
}

// An id line longer than an id can be is said once and left out; the
// other devices run, and the exit status says the list was not all read.
TEST_F(ReconfigCliRollout, LeavesOutAnIdLineLongerThanAnIdCanBe) {
  // 1025 bytes is one more than an id may have. The last line is too long as well and ends without
  // a newline, so it also checks that the end of the input closes a line.
  const std::string from = dir_.write("ids.txt", "c-1\n" + std::string(1025, 'x') + "\nu-1\n" + std::string(4000, 'y'));
  const auto result = rollout({"--json", "--concurrency", "1", "rollout", "--from", from});
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.out, reconfiguredLine("c-1") + "\n" + unchangedLine("u-1") + "\n");
  // The message names the first such line and counts the others. Left-out lines are not in the
  // summary, which has 2 devices, and status 3 comes from them alone, as no device failed.
  EXPECT_EQ(withoutTimes(result.err), summary(2, 1, 1, 0, 0, 0) + "Error: line 2 of " + from +
                                          " is longer than a device id can be (1024 bytes): left out (and 1 more "
                                          "line like it)\n");
  EXPECT_EQ(service_.seenIds(), (std::vector<std::string>{"c-1", "u-1"}));
}

// What the program wrote and the most memory it held, fed `bytes` bytes of
// `fill` after `head` on its standard input, through a pipe.
struct Fed {
  int exitCode = -1;
  std::string out;
  std::string err;
  long maxResidentKiB = 0;
};
// Starts the program by hand, since the peak memory of one child comes from wait4(). Its output
// goes to files rather than pipes, so the program cannot block on output while this function is
// busy writing its input.
Fed feed(const std::vector<std::string>& args, const std::string& head, std::size_t bytes, char fill,
         const TempDir& dir) {
  const std::string outPath = dir.file("fed-out.txt");
  const std::string errPath = dir.file("fed-err.txt");
  int input[2];
  // O_CLOEXEC closes the child's copies of both ends when it runs the program, while the copy
  // dup2() makes as standard input stays open. If the child kept the writing end, it would not see
  // the end of its own input.
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> all{CLI_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `all`, which must not change from here until the child
  // has called execv().
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(input[0], STDIN_FILENO);
    ::dup2(::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDOUT_FILENO);
    ::dup2(::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), STDERR_FILENO);
    ::execv(CLI_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(input[0]);
  // The program may end before it read everything: a write then fails
  // rather than ending the test.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  // One block of 1 MiB is written again and again, so the test itself does not hold the 200 MiB it
  // sends.
  const std::string chunk(1 << 20, fill);
  bool open = ::write(input[1], head.data(), head.size()) == static_cast<ssize_t>(head.size());
  for (std::size_t sent = 0; open && sent < bytes;) {
    // A write to a pipe may take fewer bytes than offered, so the loop counts what was accepted.
    // The minimum cuts the last block to size: for 2000 bytes it offers 2000 and not a whole MiB.
    const ssize_t n = ::write(input[1], chunk.data(), std::min(chunk.size(), bytes - sent));
    open = n > 0;
    if (open) sent += static_cast<std::size_t>(n);
  }
  ::close(input[1]);
  // The writing end is closed before the wait, because the program reads until its input ends;
  // waiting first would leave both sides waiting for each other.
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // The disposition is one for the whole process, so the former one is put back for the tests that
  // follow.
  std::signal(SIGPIPE, previous);
  // The files are read after the child ended, when they are complete. On Linux ru_maxrss is in
  // KiB, as the field's name says.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, contents(outPath).value_or(""),
          contents(errPath).value_or(""), usage.ru_maxrss};
}

// A 200 MB line without a newline never makes the rollout hold it.
TEST_F(ReconfigCliRollout, ReadsPastAHugeLineInBoundedMemory) {
  const std::vector<std::string> args{"--server", server_.address(), "rollout", "--from", "-"};
  // The baseline: 2000 bytes are already over the limit of 1024, so both runs take the same path
  // and print the same message, and differ only in how much has to be read past.
  const Fed small = feed(args, "c-1\n", 2000, 'x', dir_);
  const Fed huge = feed(args, "c-1\n", 200u << 20, 'x', dir_);
  const std::string said =
      "Error: line 2 of standard input is longer than a device id can be (1024 bytes): left out\n";
  for (const Fed* fed : {&small, &huge}) {
    EXPECT_EQ(fed->exitCode, 3) << fed->err;
    EXPECT_EQ(withoutTimes(fed->out), summary(1, 1, 0, 0, 0, 0));
    EXPECT_EQ(fed->err, said);
  }
  // Whatever the length of the line, the same memory give or take the
  // allocator's moods; holding the line would take 200 MiB more.
  EXPECT_LT(huge.maxResidentKiB, small.maxResidentKiB + 32 * 1024)
      << small.maxResidentKiB << " KiB with a short line";
}

TEST_F(ReconfigCliRollout, KeepsTheConcurrencyInFlight) {
  struct Case {
    std::vector<std::string> flags;
    int concurrency;
  };
  // The first case passes no flag and so pins down the default of 8.
  const Case cases[] = {{{}, 8}, {{"--concurrency", "3"}, 3}, {{"--concurrency=1"}, 1}, {{"--concurrency", "12"}, 12}};
  for (const auto& c : cases) {
    FleetReconfig service;
    fakes::LoopbackServer server({&service});
    // Set before the program starts, so that the first "w" call is already measured against it.
    service.waitForCompany(c.concurrency);
    std::vector<std::string> args{"--server", server.address(), "--json"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("rollout");
    // Two rounds: each waits until the threads are all busy, and no more are.
    for (int i = 0; i < 2 * c.concurrency; ++i) args.push_back("w-" + std::to_string(i));
    const auto result = runProcess(CLI_BINARY, args);
    EXPECT_EQ(result.exitCode, 0) << c.concurrency << ": " << result.err;
    EXPECT_EQ(sortedLines(result.out).size(), static_cast<std::size_t>(2 * c.concurrency));
    // Equality checks both directions: a lower peak means the threads were not all used, a higher
    // one that more devices ran than allowed. For a concurrency of 3, the six calls w-0 to w-5
    // have to reach exactly 3.
    EXPECT_EQ(service.mostInFlight(), c.concurrency);
  }
}

TEST_F(ReconfigCliRollout, StartsNoMoreDevicesASecondThanTheRate) {
  // Eight threads and quick answers leave the rate as the one thing that holds the starts back.
  std::vector<std::string> args{"--rate", "5", "--concurrency", "8", "--json", "rollout"};
  for (int i = 1; i <= 20; ++i) args.push_back("u-" + std::to_string(i));
  const auto result = rollout(args);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(sortedLines(result.out).size(), 20u);
  const auto seen = service_.seen();
  ASSERT_EQ(seen.size(), 20u);
  // At 5 a second, evenly spaced, the first second holds 6 starts (at 0,
  // 0.2, ... 1.0 s); 20 at once would be no limit at all.
  const auto firstSecond = std::count_if(seen.begin(), seen.end(), [&](const auto& s) {
    return s.arrived - seen.front().arrived <= 1s;
  });
  EXPECT_LE(firstSecond, 8);
  EXPECT_GE(firstSecond, 1);
}

TEST_F(ReconfigCliRollout, GivesEachCallTheDeadlineOfTheTimeOut) {
  // Without flags the time-out is 60 seconds; with --timeout 7 it is 7.
  for (const auto& [flags, timeout] : std::vector<std::pair<std::vector<std::string>, std::chrono::seconds>>{
           {{}, 60s}, {{"--timeout", "7"}, 7s}}) {
    std::vector<std::string> args = flags;
    args.insert(args.end(), {"rollout", "u-1", "c-2", "u-3"});
    // The calls are made between these two readings of the clock, so each deadline must lie
    // between the first plus the time-out and the second plus the time-out. The 100 ms on either
    // side allow for the rounding and travel of the deadline.
    const auto before = std::chrono::system_clock::now();
    const auto result = rollout(args);
    const auto after = std::chrono::system_clock::now();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto seen = service_.seen();
    ASSERT_GE(seen.size(), 3u);
    // service_ still holds the calls of the earlier round, so the last three are those of this
    // one; the check above makes sure that there are three to step back over.
    for (auto s = seen.end() - 3; s != seen.end(); ++s) {
      EXPECT_GE(s->deadline, before + timeout - 100ms) << timeout.count();
      EXPECT_LE(s->deadline, after + timeout + 100ms) << timeout.count();
    }
  }
}

}  // namespace
}  // namespace corvane::reconfigcli
