// Arbitrary bytes as the device configuration's JSON form. Whatever the
// reader accepts, the writer writes, and reading what it wrote gives the same
// message back; writing that again gives the same bytes. A refused document
// gives a reason.

#include <google/protobuf/util/message_differencer.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/device/v1/device_config.pb.h"
#include "device_json/json_reader.h"
#include "device_json/json_writer.h"
#include "testing/fuzz_check.h"

using corvane::device::v1::DeviceConfig;
using corvane::testing::fuzzFailure;
using google::protobuf::util::MessageDifferencer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  DeviceConfig first;
  if (const auto status = corvane::devicejson::readJson(input, first); !status.ok()) {
    const std::string reason = status.error().message();
    if (reason.rfind("device JSON: ", 0) != 0 || reason.size() <= 13) fuzzFailure("refusal without a reason", reason);
    return 0;
  }

  const auto written = corvane::devicejson::writeJson(first);
  if (!written.ok()) fuzzFailure("an accepted message cannot be written", written.error().message());

  DeviceConfig second;
  if (const auto status = corvane::devicejson::readJson(*written, second); !status.ok()) {
    fuzzFailure("the writer's output is refused", *written + " -> " + status.error().message());
  }
  if (!MessageDifferencer::Equals(first, second)) {
    fuzzFailure("reading the written form gives another message",
                first.ShortDebugString() + " != " + second.ShortDebugString());
  }

  const auto rewritten = corvane::devicejson::writeJson(second);
  if (!rewritten.ok() || *rewritten != *written) {
    fuzzFailure("writing again gives other bytes", *written + " != " + (rewritten.ok() ? *rewritten : std::string()));
  }
  return 0;
}
