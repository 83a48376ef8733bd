#include "grpc_health/health_service.h"

#include <optional>

namespace corvane::grpc_health {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// One Watch stream: the status of one name when it begins, and again each
// time it changes; ended by the client, or by the stop. Every step runs
// under the service's mutex: gRPC runs the reactions of a streaming call on
// its own threads, never inside StartWrite or Finish.
class HealthWatch final : public grpc::ServerWriteReactor<HealthCheckResponse> {
 public:
  // Requires service.mutex_.
  HealthWatch(HealthService& service, std::optional<std::string> name) : service_(service), name_(std::move(name)) {
    if (service_.stopping_) {
      finished_ = true;
      answer_.set_status(current());
      StartWriteAndFinish(&answer_, {}, stopped());
      return;
    }
    if (service_.watches_.size() >= service_.maxWatches_) {
      finished_ = true;
      Finish(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many health watches"));
      return;
    }
    place_ = service_.watches_.insert(service_.watches_.end(), this);
    registered_ = true;
    send();
  }

  // The status may have changed; requires service.mutex_.
  void changed() {
    if (finished_) return;
    if (writing_) return;  // OnWriteDone looks again
    send();
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(service_.mutex_);
    writing_ = false;
    if (finished_) return;
    if (!ok) {  // the stream is gone
      finished_ = true;
      Finish(grpc::Status::CANCELLED);
      return;
    }
    send();
  }

  void OnCancel() override {
    std::lock_guard lock(service_.mutex_);
    if (finished_ || writing_) return;  // a write in flight ends in OnWriteDone
    finished_ = true;
    Finish(grpc::Status::CANCELLED);
  }

  void OnDone() override {
    {
      std::lock_guard lock(service_.mutex_);
      if (registered_) service_.forget(place_);
    }
    delete this;
  }

 private:
  ServingStatus current() const {
    return name_ ? service_.statusOf(*name_) : HealthCheckResponse::SERVICE_UNKNOWN;
  }
  static grpc::Status stopped() { return grpc::Status(grpc::StatusCode::UNAVAILABLE, "the server is stopping"); }

  // Writes the status if the client has not seen it yet, and ends the stream
  // once the stop has begun.
  void send() {
    const ServingStatus status = current();
    const bool news = !sent_ || *sent_ != status;
    if (service_.stopping_) {
      finished_ = true;
      if (!news) return Finish(stopped());
      sent_ = status;
      answer_.set_status(status);
      return StartWriteAndFinish(&answer_, {}, stopped());
    }
    if (!news) return;
    sent_ = status;
    answer_.set_status(status);
    writing_ = true;
    StartWrite(&answer_);
  }

  HealthService& service_;
  // The registered name watched, or none for an unknown one.
  const std::optional<std::string> name_;
  std::list<HealthWatch*>::iterator place_;
  bool registered_ = false;
  bool writing_ = false;
  bool finished_ = false;
  std::optional<ServingStatus> sent_;
  HealthCheckResponse answer_;
};

HealthService::HealthService(const std::vector<std::string>& services, std::size_t maxWatches)
    : maxWatches_(maxWatches) {
  statuses_[""] = HealthCheckResponse::SERVING;
  for (const std::string& service : services) statuses_[service] = HealthCheckResponse::SERVING;
}

HealthService::~HealthService() = default;

ServingStatus HealthService::statusOf(const std::string& service) const {
  const auto found = statuses_.find(service);
  return found == statuses_.end() ? HealthCheckResponse::SERVICE_UNKNOWN : found->second;
}

void HealthService::forget(std::list<HealthWatch*>::iterator place) { watches_.erase(place); }

void HealthService::stopServing() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  for (auto& [name, status] : statuses_) status = HealthCheckResponse::NOT_SERVING;
  for (HealthWatch* watch : watches_) watch->changed();
}

std::size_t HealthService::openWatches() const {
  std::lock_guard lock(mutex_);
  return watches_.size();
}

grpc::ServerUnaryReactor* HealthService::Check(grpc::CallbackServerContext* context,
                                               const HealthCheckRequest* request, HealthCheckResponse* response) {
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  std::optional<ServingStatus> status;
  {
    std::lock_guard lock(mutex_);
    const auto found = statuses_.find(request->service());
    if (found != statuses_.end()) status = found->second;
  }
  if (!status) {
    reactor->Finish(grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service"));
  } else {
    response->set_status(*status);
    reactor->Finish(grpc::Status::OK);
  }
  return reactor;
}

grpc::ServerWriteReactor<HealthCheckResponse>* HealthService::Watch(grpc::CallbackServerContext*,
                                                                    const HealthCheckRequest* request) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> name;
  if (statuses_.count(request->service()) != 0) name = request->service();
  return new HealthWatch(*this, std::move(name));
}

}  // namespace corvane::grpc_health
