/*
 * Reports finished gRPC calls to ServerMetrics, on the serving and on the calling side. Each
 * factory makes one counter per call; the counter notes the time when it is built, waits for the
 * batch that carries the call's status, then reports method, code and elapsed time. The counters
 * hold ServerMetrics by reference, so it must outlive the calls.
 */
#include "metrics/grpc_interceptors.h"

#include <chrono>
#include <string_view>
#include <utility>

namespace corvane::metrics {
namespace {

using grpc::experimental::InterceptionHookPoints;
using Clock = std::chrono::steady_clock;

class ServedCallCounter final : public grpc::experimental::Interceptor {
 public:
  ServedCallCounter(ServerMetrics& metrics, std::string method) : metrics_(metrics), method_(std::move(method)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Intercept runs for several batches of a call; only the one that sends the status has a code
    // to report.
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS)) {
      metrics_.grpcServed(method_, methods->GetSendStatus().error_code(), Clock::now() - start_);
    }
    // Needed for every batch, counted or not: the call does not go on until Proceed is called.
    methods->Proceed();
  }

 private:
  ServerMetrics& metrics_;
  const std::string method_;
  // Taken from a steady clock, so a change of the system time cannot distort the duration.
  const Clock::time_point start_ = Clock::now();
};

class ServedCallCounterFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit ServedCallCounterFactory(ServerMetrics& metrics) : metrics_(metrics) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new ServedCallCounter(metrics_, info->method());
  }

 private:
  ServerMetrics& metrics_;
};

// "/corvane.store.v1.Store/FindDevice" → "FindDevice".
std::string_view shortName(std::string_view method) {
  const auto slash = method.rfind('/');
  // A name without a slash is returned whole. The result points into the argument; PeerCallCounter
  // copies it into its own string.
  return slash == std::string_view::npos ? method : method.substr(slash + 1);
}

class PeerCallCounter final : public grpc::experimental::Interceptor {
 public:
  PeerCallCounter(ServerMetrics& metrics, const std::string& peer, std::string_view method)
      : metrics_(metrics), peer_(peer), method_(shortName(method)) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      metrics_.peerCalled(peer_, method_, methods->GetRecvStatus()->error_code(), Clock::now() - start_);
    }
    methods->Proceed();
  }

 private:
  ServerMetrics& metrics_;
  // Refers to the factory's string, so the factory must outlive the counters it makes.
  const std::string& peer_;
  const std::string method_;
  const Clock::time_point start_ = Clock::now();
};

class PeerCallCounterFactory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  PeerCallCounterFactory(ServerMetrics& metrics, std::string peer) : metrics_(metrics), peer_(std::move(peer)) {}
  grpc::experimental::Interceptor* CreateClientInterceptor(grpc::experimental::ClientRpcInfo* info) override {
    // A string_view must not be built from a null pointer, so a call without a method name is
    // counted under an empty one.
    return new PeerCallCounter(metrics_, peer_, info->method() == nullptr ? "" : info->method());
  }

 private:
  ServerMetrics& metrics_;
  const std::string peer_;
};

}  // namespace

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> countServedCalls(ServerMetrics& metrics) {
  return std::make_unique<ServedCallCounterFactory>(metrics);
}

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> countPeerCalls(ServerMetrics& metrics,
                                                                                     std::string peer) {
  return std::make_unique<PeerCallCounterFactory>(metrics, std::move(peer));
}

}  // namespace corvane::metrics
