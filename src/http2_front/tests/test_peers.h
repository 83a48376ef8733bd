#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/reconfig/v1/reconfig_service.grpc.pb.h"
#include "testing/http2_wire.h"
#include "http2_front/front_stats.h"
#include "http2_front/http2_server.h"
#include "http2_front/router.h"
#include "testing/raw_grpc.h"

namespace corvane::http2_front::testing {

inline constexpr std::string_view kNoopPath = "/corvane.reconfig.v1.Reconfig/Noop";
// A gRPC message of no bytes: the 5-byte prefix alone.
inline const std::string kEmptyGrpcMessage(5, '\0');
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
using corvane::testing::kReflectionV1alphaPath;
using corvane::testing::kReflectionV1Path;

// The Reconfig service as the tests need it: Noop records what reached it and
// can hold calls until a number of them are inside at once; ReconfigureDevice
// fails with a rich status that echoes the call's metadata, or, for the
// device "wait-for-cancel", waits until the call is cancelled.
class RecordingReconfig final : public corvane::reconfig::v1::Reconfig::Service {
 public:
  struct Seen {
    std::chrono::system_clock::time_point deadline;
    std::multimap<std::string, std::string> metadata;
    std::string peer;
  };

  grpc::Status Noop(grpc::ServerContext* context, const corvane::reconfig::v1::NoopRequest* request,
                    corvane::reconfig::v1::NoopResponse* response) override;
  grpc::Status ReconfigureDevice(grpc::ServerContext* context,
                                 const corvane::reconfig::v1::ReconfigureDeviceRequest* request,
                                 corvane::reconfig::v1::ReconfigureDeviceResponse* response) override;

  // From now on Noop answers only once `calls` Noop calls are inside at once.
  void holdUntilConcurrent(int calls);
  std::vector<Seen> seen() const;
  // Waits until a "wait-for-cancel" call is inside (true) or the time is up.
  bool waitForWaitingCall(std::chrono::seconds timeout);
  // Waits until a "wait-for-cancel" call saw its cancellation (true) or the time is up.
  bool waitForCancellation(std::chrono::seconds timeout);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  int holdFor_ = 0;
  int inside_ = 0;
  bool waiting_ = false;
  bool cancelled_ = false;
};

// The largest gRPC message the tests' gRPC server takes and sends either
// way, as the production server does: 100 MiB.
inline constexpr int kGrpcMessageLimit = 104857600;
// The body of the 400 a plain HTTP/1.1 request for a gRPC route gets.
inline constexpr std::string_view kGrpcRequiresHttp2 = "gRPC requires HTTP/2\n";

// Builds and starts a gRPC server with no port of its own that serves `services`.
using GrpcServerBuild = std::function<std::unique_ptr<grpc::Server>(const std::vector<grpc::Service*>& services)>;

// The tests' gRPC server, set as the production one is where the front's
// tests see it: no port of its own, kGrpcMessageLimit each way, compressed
// messages refused, metadata up to the front's header-list bound, server
// reflection. Throws when it cannot be built.
std::unique_ptr<grpc::Server> buildTestGrpcServer(const std::vector<grpc::Service*>& services);

// A gRPC server made by `build` behind a front on 127.0.0.1 at a free port,
// with the two production routes.
class FrontUnderTest {
 public:
  explicit FrontUnderTest(FrontOptions options = {}, bool openRouter = true,
                          const GrpcServerBuild& build = buildTestGrpcServer);
  ~FrontUnderTest();

  uint16_t port() const { return front_->port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url(std::string_view path) const { return "http://" + address() + std::string(path); }
  std::shared_ptr<grpc::Channel> channel() const;

  RecordingReconfig& service() { return service_; }
  Router& router() { return *router_; }
  Http2Server& front() { return *front_; }
  grpc::Server& grpcServer() { return *grpc_; }
  std::vector<std::string> serveErrors() const;
  int listenerFd() const { return listenerFd_; }

 private:
  RecordingReconfig service_;
  std::unique_ptr<grpc::Server> grpc_;
  std::shared_ptr<Router> router_;
  std::unique_ptr<Http2Server> front_;
  int listenerFd_ = -1;
  mutable std::mutex mutex_;
  std::vector<std::string> serveErrors_;
};

// What a front counted, by counter; guards by their short names, each guard
// named by guardsKnown at 0 until it counts.
class RecordedStats final : public FrontStats {
 public:
  void clientConnectionOpened() override { add(openedConnections_); }
  void clientConnectionClosed() override { add(closedConnections_); }
  void streamOpened() override { add(streams_); }
  void resetReceived() override { add(resets_); }
  void closedByGuard(std::string_view guard) override;
  void refusedByGuard(std::string_view guard) override;
  void guardsKnown(const std::vector<std::string_view>& closing,
                   const std::vector<std::string_view>& refusing) override;
  void h2cUpgraded() override { add(upgrades_); }

  std::map<std::string, uint64_t> closed() const;
  std::map<std::string, uint64_t> refused() const;

 private:
  void add(uint64_t& counter);

  mutable std::mutex mutex_;
  uint64_t openedConnections_ = 0;
  uint64_t closedConnections_ = 0;
  uint64_t streams_ = 0;
  uint64_t resets_ = 0;
  uint64_t upgrades_ = 0;
  std::map<std::string, uint64_t> closed_;
  std::map<std::string, uint64_t> refused_;
};

// ---- HTTP/2 written by hand ----

using corvane::testing::Frame;
using corvane::testing::frame;
using corvane::testing::putUint32;
using corvane::testing::readUint32;
using corvane::testing::settingsFrame;
std::string settingsAck();
std::string headersFrame(uint32_t stream, std::string_view block, bool endStream);
std::string dataFrame(uint32_t stream, std::string_view data, bool endStream);
std::string rstStreamFrame(uint32_t stream, uint32_t code);
std::string pingFrame(std::string_view opaque);
std::string windowUpdateFrame(uint32_t stream, uint32_t increment);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The decoded size a header list counts against SETTINGS_MAX_HEADER_LIST_SIZE.
std::size_t headerListSize(const HeaderList& headers);

// The request headers of a gRPC call to `path`.
HeaderList grpcRequestHeaders(std::string_view path);

// Those headers with one more field (x-pad) that takes the list to exactly
// `size` bytes.
HeaderList paddedTo(std::string_view path, std::size_t size);

// One HPACK context for each direction of a connection.
class HpackEncoder {
 public:
  HpackEncoder();
  ~HpackEncoder();
  std::string encode(const HeaderList& headers);

 private:
  nghttp2_hd_deflater* deflater_ = nullptr;
};

class HpackDecoder {
 public:
  HpackDecoder();
  ~HpackDecoder();
  HeaderList decode(std::string_view block);

 private:
  nghttp2_hd_inflater* inflater_ = nullptr;
};

// A blocking byte stream for talking HTTP by hand. Reads give up after 30
// seconds, so that a missing answer fails a test rather than hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port);  // 127.0.0.1:port
  explicit RawClient(int connectedFd);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  void send(std::string_view bytes);
  // The next frame; none when the peer closed or nothing came in time.
  std::optional<Frame> readFrame();
  // Reads exactly `n` bytes; fewer when the peer closed first.
  std::string readBytes(std::size_t n);
  // Everything until the peer closes.
  std::string readToEnd();
  // Whatever has arrived, without waiting.
  std::string readAvailable();
  int fd() const { return fd_; }

 private:
  bool fill();  // one read into the buffer; false at the end
  int fd_ = -1;
  std::string buffer_;
};

// A connection that has sent the preface and an empty SETTINGS frame.
void startHttp2(RawClient& client);

// A whole answer on one stream, gathered from frames.
struct StreamAnswer {
  HeaderList headers;
  std::string body;
  HeaderList trailers;
  std::optional<uint32_t> resetCode;
};

// Reads frames until `stream` ends (END_STREAM or RST_STREAM), acknowledging
// nothing and skipping the frames of other streams.
StreamAnswer readAnswer(RawClient& client, HpackDecoder& decoder, uint32_t stream);

std::string valueOf(const HeaderList& headers, std::string_view name);

// The frames that arrive until the peer closes.
std::vector<Frame> framesToEnd(RawClient& client);

struct GoAway {
  uint32_t lastStream;
  uint32_t code;
  bool operator==(const GoAway&) const = default;
};
std::ostream& operator<<(std::ostream& out, const GoAway& g);

// The GOAWAY frames among `frames`.
std::vector<GoAway> goAways(const std::vector<Frame>& frames);

// ---- HTTP/1.1 answers ----

// An HTTP/1.1 answer with its Date field's value replaced by "*": the date
// varies, everything else is compared byte for byte.
std::string withoutDate(const std::string& response);

// ---- floods ----

// Pipelines `request` without reading any answer until the front takes no
// more bytes for a while (or `most` bytes are sent); gives the bytes sent.
std::size_t pipelineUntilRefused(int fd, const std::string& request, std::size_t most,
                                 std::chrono::milliseconds patience = std::chrono::milliseconds(500));

// ---- waiting ----

// Waits up to `limit` for `done`; whether it came.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvane::http2_front::testing
