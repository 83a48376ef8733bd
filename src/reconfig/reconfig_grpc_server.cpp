#include "reconfig/reconfig_grpc_server.h"

#include <google/protobuf/text_format.h>

#include <utility>

namespace corvane::reconfig {

namespace {

// The request as one line of text format, its known fields only. Unknown
// fields are left out: the text printer reads each length-delimited one as a
// nested message, which for a request that carries megabytes of them takes
// many times its size in memory and time, and none of it is the request as
// this server reads it.
std::string requestText(const google::protobuf::Message& request) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetHideUnknownFields(true);
  std::string text;
  printer.PrintToString(request, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

ReconfigGrpcServer::ReconfigGrpcServer(CallContext appCtx, std::shared_ptr<lambdapb::Lambda::StubInterface> lambdaClient,
                                       std::shared_ptr<redis::RedisClient> redisClient,
                                       std::shared_ptr<storepb::Store::StubInterface> storeClient,
                                       const logging::Logger& logger, ReconfigStats* stats,
                                       storeclient::KeptFileStats* fileStats)
    : appCtx_(appCtx),
      log_(logger.component("ReconfigGrpcServer")),
      reconfigurer_(
          std::make_shared<const storeclient::StoreGateway>(std::move(storeClient), logger.component("util"), fileStats),
          std::move(lambdaClient), std::move(redisClient), log_, stats) {}

grpc::ServerUnaryReactor* ReconfigGrpcServer::Noop(grpc::CallbackServerContext* context,
                                                   const reconfigpb::NoopRequest* request, reconfigpb::NoopResponse*) {
  if (log_.logger().enabled(logging::Level::Trace)) log_.withField("req", requestText(*request)).trace("Noop()");
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

void ReconfigGrpcServer::Shutdown(const CallContext&) const { log_.trace("Shutdown()"); }

grpc::ServerUnaryReactor* ReconfigGrpcServer::ReconfigureDevice(grpc::CallbackServerContext* context,
                                                                const reconfigpb::ReconfigureDeviceRequest* request,
                                                                reconfigpb::ReconfigureDeviceResponse* response) {
  return answerCall(context, response, callsInProgress_, "too many reconfigurations in progress; try again later",
                    [&] { return reconfigureDevice(CallContext::fromServer(*context), *request); });
}

Task<Result<reconfigpb::ReconfigureDeviceResponse>> ReconfigGrpcServer::reconfigureDevice(
    CallContext context, const reconfigpb::ReconfigureDeviceRequest& request) const {
  co_return co_await reconfigurer_.reconfigureDevice(context, request);
}

}  // namespace corvane::reconfig
