#include "in_process_reconfig.h"

#include <sys/resource.h>

#include "realistic_device.h"

namespace corvane::bench {

namespace storepb = corvane::store::v1;
namespace lambdapb = corvane::lambda::v1;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

namespace {

// Seeds the Store and sets the lambda's answer before either is served.
storepb::Device seeded(fakes::FakeStore& store, fakes::FakeLambda& lambda) {
  storepb::Device device = seedRealisticDevice(store);
  lambda.setHandler("reconfig-lambda", publishEndpoints());
  return device;
}

}  // namespace

InProcessReconfig::InProcessReconfig()
    : device(seeded(store, lambda)),
      peers({&store, &lambda}),
      engine(CallContext::background(), lambdapb::Lambda::NewStub(peers.channel()), nullptr,
             storepb::Store::NewStub(peers.channel())),
      front({&engine}),
      client(reconfig::v1::Reconfig::NewStub(front.channel())) {}

}  // namespace corvane::bench
