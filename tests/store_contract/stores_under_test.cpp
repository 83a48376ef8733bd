/*
 * Puts two differently built Stores behind the one interface the contract tests use. Records go in
 * by direct calls on the backing store, while the tests' calls come through a stub on the loopback
 * server's channel, so both routes must reach the same object. Each class therefore builds its
 * store first, then the server over it, then the stub, and the factories at the end hand out a
 * fresh, separate instance per call.
 */
#include "stores_under_test.h"

#include <gtest/gtest.h>

#include "dev_store/dev_store_service.h"
#include "dev_store/record_store.h"
#include "fakes/fake_store.h"
#include "fakes/loopback_server.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace corvane::storecontract {
namespace {

class Scriptable final : public StoreUnderTest {
 public:
  Scriptable() : server_({&store_}), stub_(storepb::Store::NewStub(server_.channel())) {}

  void keep(const KeptRecords& records) override {
    for (const auto& record : records.devices) store_.putDevice(record);
    for (const auto& record : records.chassis) store_.putChassis(record);
    for (const auto& record : records.hats) store_.putHat(record);
    for (const auto& record : records.subscriptions) store_.putSubscription(record);
    for (const auto& record : records.triggerTypes) store_.putLambdaTriggerType(record);
    for (const auto& record : records.lambdas) store_.addLambda(record);
    for (const auto& record : records.serviceInstances) store_.addServiceInstance(record);
    for (const auto& record : records.endpoints) store_.putEndpoint(record);
  }
  storepb::Store::Stub& stub() override { return *stub_; }

 private:
  // Declared before server_, which takes its address, and so destroyed after it.
  fakes::FakeStore store_;
  fakes::LoopbackServer server_;
  std::unique_ptr<storepb::Store::Stub> stub_;
};

class Development final : public StoreUnderTest {
 public:
  Development() {
    auto records = devstore::RecordStore::open(dir_.file("store.db"));
    // Throwing here leaves no half-built object for a test to call, and the message says why the
    // open failed.
    if (!records.ok()) throw std::runtime_error(records.error().message());
    records_ = std::move(*records);
    service_ = std::make_unique<devstore::DevStoreService>(*records_, logs_.logger());
    server_ = std::make_unique<fakes::LoopbackServer>(std::vector<grpc::Service*>{service_.get()});
    stub_ = storepb::Store::NewStub(server_->channel());
  }

  void keep(const KeptRecords& records) override {
    const auto put = [&](std::string_view kind, const auto& list) {
      // The assertion returns from this lambda only: if the second of three devices fails, the
      // third is skipped but the chassis are still put.
      for (const auto& record : list) ASSERT_TRUE(records_->put(kind, record, record.id()).ok()) << record.id();
    };
    put(devstore::kDevice, records.devices);
    put(devstore::kChassis, records.chassis);
    put(devstore::kHat, records.hats);
    put(devstore::kSubscription, records.subscriptions);
    put(devstore::kLambdaTriggerType, records.triggerTypes);
    put(devstore::kEndpoint, records.endpoints);
    // Here a failed assertion leaves keep itself, so later lambdas and all service instances are
    // not put.
    for (const auto& lambda : records.lambdas) ASSERT_TRUE(records_->putLambda(lambda).ok()) << lambda.id();
    for (const auto& instance : records.serviceInstances) {
      ASSERT_TRUE(records_->putServiceInstance(instance).ok()) << instance.id();
    }
  }
  storepb::Store::Stub& stub() override { return *stub_; }

 private:
  // Members are destroyed in reverse order: the stub and server go before the service, the service
  // before the records, and the directory holding the database file last.
  testing::TempDir dir_;
  testing::LogCapture logs_;
  std::unique_ptr<devstore::RecordStore> records_;
  std::unique_ptr<devstore::DevStoreService> service_;
  std::unique_ptr<fakes::LoopbackServer> server_;
  std::unique_ptr<storepb::Store::Stub> stub_;
};

}  // namespace

std::unique_ptr<StoreUnderTest> scriptableStore() { return std::make_unique<Scriptable>(); }
std::unique_ptr<StoreUnderTest> developmentStore() { return std::make_unique<Development>(); }

}  // namespace corvane::storecontract
