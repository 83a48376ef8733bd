#pragma once

// Server reflection, in both versions of the protocol
// (grpc.reflection.v1alpha.ServerReflection and
// grpc.reflection.v1.ServerReflection), answering from the schemas compiled
// into the process.

#include <grpcpp/server_builder.h>

namespace corvane::grpc_reflection {

// Has the server that `builder` builds serve reflection in both versions.
// The services are owned by that server; their listings name the services
// registered with it, these two included.
void addReflection(grpc::ServerBuilder& builder);

}  // namespace corvane::grpc_reflection
