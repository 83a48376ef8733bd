// What the command line shows people of text that came from elsewhere.
#include "reconfig_cli/terminal_text.h"

#include <gtest/gtest.h>

namespace corvane::reconfigcli {
namespace {

TEST(TerminalText, EscapesWhatATerminalWouldObeyAndTheBackslash) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"", ""},
      {"dev-garage-pi", "dev-garage-pi"},
      {"a b~!\"#$%&'()*+,-./:;<=>?@[]^_`{|}", "a b~!\"#$%&'()*+,-./:;<=>?@[]^_`{|}"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"tab\there\r\nnext", "tab\\x09here\\x0d\\x0anext"},
      {"del\x7f", "del\\x7f"},
      {"\x1f\x20", "\\x1f "},
      // A backslash is doubled, so that "\x1b" given literally is not taken for ESC.
      {"\\x1b", "\\\\x1b"},
      {"C:\\dev\\", "C:\\\\dev\\\\"},
      // Printable UTF-8 as it is.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x99\x82 \xc2\xa0"},
      // The C1 controls in UTF-8 (CSI, NEL) and raw.
      {"\xc2\x9b" "2J \xc2\x85 \xc2\x80 \xc2\x9f", "\\xc2\\x9b2J \\xc2\\x85 \\xc2\\x80 \\xc2\\x9f"},
      {"\x9b" "2J", "\\x9b2J"},
      // The direction controls.
      {"a\xe2\x80\xae" "cba", "a\\xe2\\x80\\xaecba"},
      {"\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"\xe2\x80\xa9", "\xe2\x80\xa9"},
      // Not UTF-8: a stray continuation byte, an overlong form, a surrogate,
      // above U+10FFFF, a sequence cut short.
      {"\x80", "\\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
      {"end\xe2\x82", "end\\xe2\\x82"},
      {"\xe2\x82x", "\\xe2\\x82x"},
      {"\xff\xfe", "\\xff\\xfe"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapedForTerminal(c.text), c.shown) << c.text;
}

TEST(TerminalText, EscapesInJsonWhatJsonLeavesAsItIs) {
  struct Case {
    std::string json;
    std::string escaped;
  };
  const Case cases[] = {
      {R"({"deviceId":"d-1"})", R"({"deviceId":"d-1"})"},
      {R"({"deviceId":"\u001b[2J"})", R"({"deviceId":"\u001b[2J"})"},
      {"{\"deviceId\":\"a\x7f" "b\"}", R"({"deviceId":"a\u007fb"})"},
      {"{\"deviceId\":\"\xc2\x9b" "2J\xc2\x80\xc2\x9f\"}", R"({"deviceId":"\u009b2J\u0080\u009f"})"},
      {"{\"deviceId\":\"caf\xc3\xa9 \xc2\xa0\"}", "{\"deviceId\":\"caf\xc3\xa9 \xc2\xa0\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(withJsonControlsEscaped(c.json), c.escaped) << c.json;
}

}  // namespace
}  // namespace corvane::reconfigcli
