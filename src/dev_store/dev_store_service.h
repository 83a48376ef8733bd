#pragma once

#include "corvane/store/v1/store_service.grpc.pb.h"
#include "dev_store/record_store.h"
#include "logging/logger.h"

namespace corvane::devstore {

// The Store service of the development platform, answering from a
// RecordStore: single-record finds answer NOT_FOUND for an unknown id;
// FindLambdas filters by trigger type; FindServiceInstances by device;
// FindFileInfos by ids, or by every one given of name, MD5 digest and length
// (an empty list when nothing matches, every file when none is given);
// CreateOrFindDeviceConfig keys configurations by the MD5 digest of their
// deterministic encoding without id, so an equal configuration gets the same
// id and hash; CreateEndpoint refuses an id already kept (ALREADY_EXISTS).
// Filter fields this Store does not search by, and ids together with name,
// digest or length, are refused with UNIMPLEMENTED rather than ignored. The
// scriptable Store of the tests answers the same: tests/store_contract holds
// the behaviours both follow. Storage failures answer with their own status
// (INTERNAL, DATA_LOSS) and the reason.
//
// Keeping a configuration does not make it any device's current one: that is
// the agents' part, once an announcement reached them (see Agents).
class DevStoreService final : public storepb::Store::Service {
 public:
  DevStoreService(RecordStore& records, const logging::Logger& logger);

  grpc::Status Noop(grpc::ServerContext*, const storepb::NoopRequest*, storepb::NoopResponse*) override;
  grpc::Status FindDevice(grpc::ServerContext*, const storepb::FindDeviceRequest*, storepb::FindDeviceResponse*) override;
  grpc::Status FindDeviceConfig(grpc::ServerContext*, const storepb::FindDeviceConfigRequest*,
                                storepb::FindDeviceConfigResponse*) override;
  grpc::Status CreateOrFindDeviceConfig(grpc::ServerContext*, const storepb::CreateOrFindDeviceConfigRequest*,
                                        storepb::CreateOrFindDeviceConfigResponse*) override;
  grpc::Status FindChassis(grpc::ServerContext*, const storepb::FindChassisRequest*,
                           storepb::FindChassisResponse*) override;
  grpc::Status FindSubscription(grpc::ServerContext*, const storepb::FindSubscriptionRequest*,
                                storepb::FindSubscriptionResponse*) override;
  grpc::Status FindHat(grpc::ServerContext*, const storepb::FindHatRequest*, storepb::FindHatResponse*) override;
  grpc::Status FindLambdas(grpc::ServerContext*, const storepb::FindLambdasRequest*,
                           storepb::FindLambdasResponse*) override;
  grpc::Status FindLambdaTriggerType(grpc::ServerContext*, const storepb::FindLambdaTriggerTypeRequest*,
                                     storepb::FindLambdaTriggerTypeResponse*) override;
  grpc::Status FindServiceInstances(grpc::ServerContext*, const storepb::FindServiceInstancesRequest*,
                                    storepb::FindServiceInstancesResponse*) override;
  grpc::Status FindServiceInstance(grpc::ServerContext*, const storepb::FindServiceInstanceRequest*,
                                   storepb::FindServiceInstanceResponse*) override;
  grpc::Status UpdateServiceInstance(grpc::ServerContext*, const storepb::UpdateServiceInstanceRequest*,
                                     storepb::UpdateServiceInstanceResponse*) override;
  grpc::Status FindEndpoint(grpc::ServerContext*, const storepb::FindEndpointRequest*,
                            storepb::FindEndpointResponse*) override;
  grpc::Status CreateEndpoint(grpc::ServerContext*, const storepb::CreateEndpointRequest*,
                              storepb::CreateEndpointResponse*) override;
  grpc::Status FindFileInfos(grpc::ServerContext*, const storepb::FindFileInfosRequest*,
                             storepb::FindFileInfosResponse*) override;
  grpc::Status StreamUploadedFile(grpc::ServerContext*, grpc::ServerReader<storepb::StreamUploadedFileRequest>*,
                                  storepb::StreamUploadedFileResponse*) override;

 private:
  // Answers a single-record find by kind and id.
  template <typename Record>
  grpc::Status findRecord(std::string_view method, std::string_view kind, const std::string& id, Record* out);
  // Logs a failed call at warning level and gives its status.
  grpc::Status failed(std::string_view method, grpc::Status status) const;
  grpc::Status failed(std::string_view method, const Error& error) const;

  RecordStore& records_;
  logging::FieldLogger log_;
};

}  // namespace corvane::devstore
