// Real command-line clients against the front: curl (prior knowledge, h2c
// upgrade, HTTP/1.1) and nghttp (h2c upgrade).
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "http2_front/tests/test_peers.h"
#include "testing/child_process.h"

namespace corvane::http2_front::testing {
namespace {

using ::testing::HasSubstr;

// Reads the whole file as raw bytes, so zero bytes and CRs reach the comparisons unchanged. A file
// that can't be opened reads as an empty string, with no error raised here.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A scratch directory with the gRPC request body (an empty message) in it.
class Scratch {
 public:
  // mkdtemp writes the generated name over the X's of its argument, which is why the path is built
  // in a mutable string and dir_ is taken from it only afterwards.
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "http2-front-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before a client is started on it.
    std::ofstream(dir_ / "grpc-request", std::ios::binary) << kEmptyGrpcMessage;
  }
  // Removes the request and whatever the clients wrote beside it; paths handed out by operator/
  // are of use only while the Scratch lives.
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::filesystem::path operator/(const std::string& name) const { return dir_ / name; }

 private:
  std::filesystem::path dir_;
};

// What curl saw: "version status" of the final answer, every header line it
// received (status lines, fields, trailers) and the body.
struct CurlResult {
  // For example "2 200" or "1.1 404", as the -w format in runCurl prints it.
  std::string versionAndStatus;
  // After an h2c upgrade this holds the lines of the 101 answer as well as those of the final one.
  std::vector<std::string> headerLines;
  std::string body;
  std::string err;
};

// Runs curl once and gathers the result from three places: stdout, the body file and the header
// file. The file names are the same for every run, so both are read into the result before the
// next run can replace them.
CurlResult runCurl(const Scratch& scratch, const std::vector<std::string>& protocol, bool grpc,
                   const std::string& url) {
  // Because -o sends the body to a file, stdout carries nothing but the -w text. -s with -S drops
  // the progress meter but keeps error messages for `err`, and --max-time makes a hanging exchange
  // fail after 60 seconds.
  std::vector<std::string> args{"-s",         "-S",
                                "--max-time", "60",
                                "-o",         (scratch / "body").string(),
                                "-D",         (scratch / "headers").string(),
                                "-w",         "%{http_version} %{response_code}"};
  args.insert(args.end(), protocol.begin(), protocol.end());
  // --data-binary turns the request into a POST and sends the file byte for byte, where plain -d
  // would strip line breaks and zero bytes.
  if (grpc) {
    args.insert(args.end(), {"--data-binary", "@" + (scratch / "grpc-request").string(), "-H",
                             "content-type: application/grpc", "-H", "te: trailers"});
  }
  args.push_back(url);
  const corvane::testing::ProcessResult run = corvane::testing::runProcess("curl", args);
  CurlResult result{run.out, {}, readFile(scratch / "body"), run.err};
  std::istringstream headers(readFile(scratch / "headers"));
  for (std::string line; std::getline(headers, line);) {
    // getline splits at LF and leaves the CR in place. The blank line that ends a head becomes
    // empty here and is dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) result.headerLines.push_back(line);
  }
  // A non-fatal check: the result is still returned, so the caller's comparisons are reported
  // along with curl's own message.
  EXPECT_EQ(run.exitCode, 0) << run.err;
  return result;
}

// googletest builds a new fixture for each test, so the calls counted by front_.service() in one
// test don't add to those of another.
class CommandLineClientsTest : public ::testing::Test {
 protected:
  FrontUnderTest front_;
  Scratch scratch_;
};

TEST_F(CommandLineClientsTest, CurlOverPriorKnowledgeUpgradeAndHttp1) {
  const std::vector<std::string> priorKnowledge{"--http2-prior-knowledge"};
  const std::vector<std::string> upgrade{"--http2"};
  const std::vector<std::string> http1{"--http1.1"};
  const std::string noop(kNoopPath);
  const std::string v1(kReflectionV1Path);
  const std::vector<std::string> grpcOk{"content-type: application/grpc", "grpc-status: 0"};
  // The length is that of "404 page not found\n": 18 characters and the line feed make 19.
  const std::vector<std::string> notFound{"content-type: text/plain; charset=utf-8", "x-content-type-options: nosniff",
                                          "content-length: 19"};
  // In the upgrade case curl reports the final answer, "2 200", while the 101 shows up only among
  // the header lines. The unknown service also gets HTTP status 200: gRPC carries its error in
  // grpc-status, where 12 means unimplemented.
  const struct {
    std::string name;
    std::vector<std::string> protocol;
    bool grpc;  // a POST of an empty gRPC message
    std::string path;
    std::string versionAndStatus;
    std::vector<std::string> lines;  // header lines that must be among those received (lower-cased names)
    std::string body;
  } cases[] = {
      {"Noop, prior knowledge", priorKnowledge, true, noop, "2 200", grpcOk, kEmptyGrpcMessage},
      {"Noop, h2c upgrade with the request body",
       upgrade,
       true,
       noop,
       "2 200",
       {"http/1.1 101 switching protocols", "content-type: application/grpc", "grpc-status: 0"},
       kEmptyGrpcMessage},
      {"unknown service under the routed prefix",
       priorKnowledge,
       true,
       "/corvane.reconfig.v1.ReconfigX/Noop",
       "2 200",
       {"grpc-status: 12"},
       ""},
      {"other path, prior knowledge", priorKnowledge, false, "/other", "2 404", notFound, "404 page not found\n"},
      {"v1 reflection, prior knowledge", priorKnowledge, true, v1, "2 404", notFound, "404 page not found\n"},
      {"other path, h2c upgrade", upgrade, false, "/other", "2 404", notFound, "404 page not found\n"},
      {"other path, HTTP/1.1", http1, false, "/other", "1.1 404", notFound, "404 page not found\n"},
      {"v1 reflection, HTTP/1.1", http1, true, v1, "1.1 404", notFound, "404 page not found\n"},
      {"Noop, HTTP/1.1 without upgrade",
       http1,
       true,
       noop,
       "1.1 400",
       {"content-type: text/plain; charset=utf-8", "content-length: 21"},
       "gRPC requires HTTP/2\n"},
  };
  for (const auto& c : cases) {
    const CurlResult result = runCurl(scratch_, c.protocol, c.grpc, front_.url(c.path));
    EXPECT_EQ(result.versionAndStatus, c.versionAndStatus) << c.name << "\n" << result.err;
    std::vector<std::string> lower;
    // Taken by value because the line is changed in place, while result.headerLines keeps its
    // original case for the failure message.
    for (std::string line : result.headerLines) {
      // Values are lowered along with names, so expected lines must be wholly lower case, as in
      // "http/1.1 101 switching protocols". The unsigned char parameter keeps tolower defined for
      // bytes above 127.
      std::transform(line.begin(), line.end(), line.begin(), [](unsigned char ch) { return std::tolower(ch); });
      lower.push_back(line);
    }
    // Contains compares whole lines, not parts of them; further lines, such as a date, don't
    // matter.
    for (const std::string& line : c.lines) {
      EXPECT_THAT(lower, ::testing::Contains(line)) << c.name << "\n" << ::testing::PrintToString(result.headerLines);
    }
    EXPECT_EQ(result.body, c.body) << c.name;
  }
  // Noop reached the service twice (prior knowledge, upgrade); over plain HTTP/1.1 it does not.
  EXPECT_EQ(front_.service().seen().size(), 2u);
}

TEST_F(CommandLineClientsTest, NghttpUpgradesAndCallsNoop) {
  // With a body to send, nghttp upgrades with "OPTIONS *" (stream 1, which no
  // route matches) and sends the POST on a later stream of the upgraded connection.
  const corvane::testing::ProcessResult run = corvane::testing::runProcess(
      "nghttp", {"-u", "-v", "-t", "60", "-d", (scratch_ / "grpc-request").string(), "-H",
                 "content-type: application/grpc", "-H", "te: trailers", front_.url(kNoopPath)});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n"));
  EXPECT_THAT(run.out, HasSubstr("HTTP Upgrade success"));
  EXPECT_THAT(run.out, HasSubstr("recv (stream_id=1) :status: 404"));
  std::smatch post;
  // Fatal, since the checks below need the captured stream number. The search stops at the first
  // stream answered with 200.
  ASSERT_TRUE(std::regex_search(run.out, post, std::regex("recv \\(stream_id=(\\d+)\\) :status: 200")));
  const std::string stream = post[1];
  EXPECT_NE(stream, "1");
  // Naming the captured stream ties the content type and the grpc-status to the same answer that
  // had status 200.
  EXPECT_THAT(run.out, HasSubstr("recv (stream_id=" + stream + ") content-type: application/grpc"));
  EXPECT_THAT(run.out, HasSubstr("recv (stream_id=" + stream + ") grpc-status: 0"));
  // One call only: the "OPTIONS *" request got its 404 without reaching the service.
  EXPECT_EQ(front_.service().seen().size(), 1u);
}

}  // namespace
}  // namespace corvane::http2_front::testing
