#pragma once

// Server reflection in its v1 version (grpc.reflection.v1.ServerReflection),
// beside the v1alpha version that gRPC's reflection library provides: the
// same protocol under the newer name, answering from the schemas compiled
// into the process.

#include <grpcpp/server_builder.h>

namespace corvane::grpc_reflection {

// Has the server that `builder` builds also serve v1 reflection. The service
// is owned by that server and lists the services registered with it.
void addReflectionV1(grpc::ServerBuilder& builder);

}  // namespace corvane::grpc_reflection
