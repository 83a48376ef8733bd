// The device configuration's JSON form, written and read by our
// descriptor-driven code and by the protobuf library's own JSON utilities, on
// the same realistic configuration (30 lambdas, 10 service instances with
// metadata, 60 file ids and file infos, 5 endpoints).
#include <benchmark/benchmark.h>
#include <google/protobuf/util/json_util.h>

#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "testing/sample_device_config.h"

namespace {

using corvane::device::v1::DeviceConfig;

const DeviceConfig& sample() {
  static const DeviceConfig config = corvane::testing::realisticDeviceConfig();
  return config;
}

const std::string& sampleJson() {
  static const std::string json = corvane::devicejson::writeJson(sample()).value();
  return json;
}

void OurWriter(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!corvane::devicejson::appendJson(sample(), out).ok()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleJson().size()));
}
BENCHMARK(OurWriter);

void LibraryPrinter(benchmark::State& state) {
  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!google::protobuf::util::MessageToJsonString(sample(), &out, options).ok()) state.SkipWithError("print failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleJson().size()));
}
BENCHMARK(LibraryPrinter);

void OurReader(benchmark::State& state) {
  DeviceConfig config;
  for (auto _ : state) {
    if (!corvane::devicejson::readJson(sampleJson(), config).ok()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(&config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleJson().size()));
}
BENCHMARK(OurReader);

void LibraryParser(benchmark::State& state) {
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = true;
  DeviceConfig config;
  for (auto _ : state) {
    config.Clear();
    if (!google::protobuf::util::JsonStringToMessage(sampleJson(), &config, options).ok()) {
      state.SkipWithError("parse failed");
    }
    benchmark::DoNotOptimize(&config);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sampleJson().size()));
}
BENCHMARK(LibraryParser);

}  // namespace

BENCHMARK_MAIN();
