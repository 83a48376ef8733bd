// What one client can make the built server hold, probe by probe: each test
// does what would exhaust the server without its bound and reads the
// server's own figures from /proc while a legitimate call goes on answering.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>

#include <chrono>
#include <fstream>

#include "testing/running_server.h"
#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/child_process.h"
#include "testing/loopback.h"
#include "testing/process_status.h"

namespace corvane::app {
namespace {

using ::testing::HasSubstr;
namespace reconfigpb = corvane::reconfig::v1;

// `size` zero bytes compressed with gzip, as a gRPC client would send them.
std::string gzipOfZeros(std::size_t size) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buffer(1 << 16, '\0');
  for (std::size_t done = 0; done < size;) {
    const std::size_t n = std::min(zeros.size(), size - done);
    done += n;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    stream.avail_in = static_cast<uInt>(n);
    const int flush = done == size ? Z_FINISH : Z_NO_FLUSH;
    do {
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      deflate(&stream, flush);
      out.append(buffer.data(), buffer.size() - stream.avail_out);
    } while (stream.avail_out == 0);
  }
  deflateEnd(&stream);
  return out;
}

// A gRPC message frame: the compressed flag, the length, the bytes.
std::string grpcFrame(const std::string& message, bool compressed) {
  std::string frame(5, '\0');
  frame[0] = compressed ? 1 : 0;
  const auto length = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
  return frame + message;
}

long peakKiB(testing::RunningServer& server) {
  return testing::processStatus(server.process().pid(), "VmHWM").value_or(-1);
}

class AbuseTest : public ::testing::Test {
 protected:
  std::map<std::string, std::string> env() const { return {{"STORE_URL", "http://" + peers.address()}}; }

  // A legitimate Noop answers, and soon.
  static void expectNoopAnswers(testing::RunningServer& server) {
    auto client = reconfigpb::Reconfig::NewStub(server.channel());
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    reconfigpb::NoopResponse response;
    const grpc::Status status = client->Noop(&context, reconfigpb::NoopRequest(), &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
  }

  fakes::FakeStore store;
  fakes::LoopbackServer peers{{&store}};
};

TEST_F(AbuseTest, ACompressedMessageIsRefusedBeforeItIsInflated) {
  // 1 GiB of zeros in about 1 MB: inflated in full before the message size
  // check, it would hold 1 GiB.
  const std::string body = grpcFrame(gzipOfZeros(std::size_t{1} << 30), true);
  ASSERT_LT(body.size(), std::size_t{2} << 20);
  const std::string file = ::testing::TempDir() + "/gzip-bomb-grpc-message";
  std::ofstream(file, std::ios::binary) << body;

  testing::RunningServer server(env());
  expectNoopAnswers(server);
  const long before = peakKiB(server);
  // nghttp shows the answer's frames: gRPC answers with trailers only and the
  // front then resets the stream, whose request is not needed any more.
  const auto answer = testing::runProcess(
      "nghttp", {"-v", "-d", file, "-H", ":method: POST", "-H", "content-type: application/grpc", "-H",
                 "te: trailers", "-H", "grpc-encoding: gzip", server.url("/corvane.reconfig.v1.Reconfig/Noop")});
  EXPECT_THAT(answer.out, HasSubstr("grpc-status: 12")) << answer.err;
  EXPECT_THAT(answer.out, HasSubstr("grpc-message: Compression algorithm 'gzip' is disabled."));
  expectNoopAnswers(server);
  const long grown = peakKiB(server) - before;
  EXPECT_LT(grown, 64 * 1024) << "peak resident memory grew by " << grown << " KiB";
}

// A TCP connection to the server at 127.0.0.1:port from the loopback address
// `source`, or -1 when it cannot be made.
int connectFrom(const std::string& source, int port) {
  try {
    return corvane::testing::connectToLoopback(static_cast<std::uint16_t>(port), {.source = source});
  } catch (const std::runtime_error&) {
    return -1;
  }
}

TEST_F(AbuseTest, AConnectionFloodFromOneAddressIsHeldToTheCapAndLoggedOnce) {
  // Without the caps the server holds a descriptor, and a connection's
  // buffers, for every connection one client opens.
  testing::RunningServer server(env());
  expectNoopAnswers(server);
  const pid_t pid = server.process().pid();
  const long before = testing::openDescriptors(pid).value_or(-1);
  std::vector<int> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(connectFrom("127.0.0.2", server.port()));
  ASSERT_EQ(std::count(flood.begin(), flood.end(), -1), 0);
  const std::string line =
      "Refused 200 client connections in 5s: 0 over the cap of 1000 open connections, 200 over the cap of 100 "
      "per address (the last from 127.0.0.2)";
  EXPECT_TRUE(server.process().waitForStderr(line, std::chrono::seconds(15))) << server.process().stderrSoFar();
  const long grown = testing::openDescriptors(pid).value_or(-1) - before;
  EXPECT_LE(grown, 100 + 8) << "the server holds " << grown << " more descriptors";
  expectNoopAnswers(server);  // from 127.0.0.1
  const std::string err = server.process().stderrSoFar();
  std::size_t lines = 0;
  for (std::size_t at = err.find("Refused "); at != std::string::npos; at = err.find("Refused ", at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << err;
  EXPECT_THAT(err, HasSubstr("level=warning")) << "a refusal is no error: errors are mailed";
  for (const int fd : flood) ::close(fd);
}

}  // namespace
}  // namespace corvane::app
