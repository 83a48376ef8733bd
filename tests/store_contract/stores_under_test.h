#pragma once

// The Stores of this tree behind one face, so that one table of behaviours
// runs against each: the scriptable Store of the tests (fakes::FakeStore) and
// the development Store (devstore::DevStoreService over a SQLite file). Each
// is served for real on loopback and called through a gRPC client.

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "corvane/store/v1/store_service.grpc.pb.h"

namespace corvane::storecontract {

namespace storepb = corvane::store::v1;

// The records a Store keeps before the first call. Lambdas and service
// instances are kept in the order given.
struct KeptRecords {
  std::vector<storepb::Device> devices;
  std::vector<storepb::Chassis> chassis;
  std::vector<storepb::Hat> hats;
  std::vector<storepb::Subscription> subscriptions;
  std::vector<storepb::LambdaTriggerType> triggerTypes;
  std::vector<storepb::Lambda> lambdas;
  std::vector<storepb::ServiceInstance> serviceInstances;
  std::vector<storepb::Endpoint> endpoints;
};

class StoreUnderTest {
 public:
  virtual ~StoreUnderTest() = default;
  // Keeps the records as the Store's own way of filling it does.
  virtual void keep(const KeptRecords& records) = 0;
  // A client of the Store's service.
  virtual storepb::Store::Stub& stub() = 0;
};

// How to make one Store, and its name in the tests' names.
struct StoreKind {
  std::string name;
  std::unique_ptr<StoreUnderTest> (*make)();
};

// Names the Store in the tests' messages.
inline void PrintTo(const StoreKind& kind, std::ostream* out) { *out << kind.name; }

std::unique_ptr<StoreUnderTest> scriptableStore();
std::unique_ptr<StoreUnderTest> developmentStore();

}  // namespace corvane::storecontract
