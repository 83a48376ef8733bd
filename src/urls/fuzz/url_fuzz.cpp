// The URL reader on any text: what it accepts writes back to a text that
// reads as the same parts; what it refuses is refused in fixed words that
// quote nothing of the text; masking a password is structural.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "testing/fuzz_check.h"
#include "urls/url.h"

namespace {

using corvane::testing::fuzzFailure;
using corvane::urls::parse;
using corvane::urls::redactPassword;
using corvane::urls::Url;

std::string describe(const Url& url) {
  return "scheme=" + url.scheme + " opaque=" + url.opaque + " user=" + url.username +
         " password=" + url.password.value_or("<none>") + " host=" + url.host + " path=" + url.path +
         " query=" + url.rawQuery + " fragment=" + url.fragment;
}

const std::set<std::string, std::less<>>& reasons() {
  static const std::set<std::string, std::less<>> all = {
      "it holds a control character",
      "it has no scheme before its first colon",
      "it has no scheme, and its first path segment holds a colon (write scheme://host:port)",
      "it holds a malformed percent-escape in its fragment",
      "it holds a malformed percent-escape in its host",
      "it holds a malformed percent-escape in its path",
      "it holds a malformed percent-escape in its user information",
      "its host opens an IPv6 literal with \"[\" but has no \"]\"",
      "the port after its host is not a number",
      "its user information holds a character that must be percent-encoded",
      "an \"@\" follows its host: a password holding \"/\", \"?\", \"#\" or \"@\" must be percent-encoded",
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);

  const auto parsed = parse(raw);
  if (!parsed.url) {
    if (!reasons().contains(parsed.error)) fuzzFailure("a refusal not in the fixed words", parsed.error);
  } else {
    const std::string written = parsed.url->toString();
    const auto again = parse(written);
    if (!again.url) fuzzFailure("a written URL does not read back", std::string(raw) + " -> " + written);
    if (!(*again.url == *parsed.url)) {
      fuzzFailure("a written URL reads back to other parts",
                  std::string(raw) + " -> " + written + "\n" + describe(*parsed.url) + "\n" + describe(*again.url));
    }
  }

  const std::string masked = redactPassword(raw);
  if (redactPassword(masked) != masked) fuzzFailure("masking is not idempotent", std::string(raw) + " -> " + masked);
  if (parsed.url && parsed.url->password) {
    // The masked text is the same URL with the password "xxxxx".
    const auto maskedUrl = parse(masked);
    if (!maskedUrl.url) fuzzFailure("a masked URL does not read", std::string(raw) + " -> " + masked);
    Url expected = *parsed.url;
    expected.password = "xxxxx";
    if (!(*maskedUrl.url == expected)) {
      fuzzFailure("masking changed more than the password",
                  std::string(raw) + " -> " + masked + "\n" + describe(*maskedUrl.url));
    }
  }
  if (masked.size() > raw.size() + 5) fuzzFailure("masking grew the text", masked);
  return 0;
}
