/*
 * Makes the optional client of the Lambda service. With a URL set, connectGrpcPeer does the work,
 * given this peer's setting name, log messages and stub factory.
 */
#include "app/new_lambda_client.h"

#include "app/peer_check.h"

namespace corvane::app {

std::shared_ptr<corvane::lambda::v1::Lambda::StubInterface> newLambdaClient(const CallContext&,
                                                                            const settings::Settings& settings,
                                                                            const logging::Logger& logger,
                                                                            metrics::ServerMetrics* metrics) {
  const std::string url = settings.text("lambda-url");
  // Null here means "not configured" and is no failure: newReadiness leaves out a null Lambda
  // client.
  if (url.empty()) {
    logger.debug("No Lambda URL provided");
    return nullptr;
  }
  using Stub = corvane::lambda::v1::Lambda::StubInterface;
  return connectGrpcPeer<Stub, corvane::lambda::v1::NoopRequest, corvane::lambda::v1::NoopResponse>(
      settings, logger, url,
      {.setting = "lambda-url", .malformed = "Malformed Lambda URL", .attached = "Attached to lambda service at %s"},
      [](const std::shared_ptr<grpc::Channel>& channel) -> std::shared_ptr<Stub> {
        // NewStub gives a unique_ptr to the generated stub; the lambda's declared return type
        // turns it into a shared_ptr to the interface.
        return corvane::lambda::v1::Lambda::NewStub(channel);
      },
      metrics, "lambda");
}

}  // namespace corvane::app
