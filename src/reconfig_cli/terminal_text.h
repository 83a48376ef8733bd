#pragma once

#include <string>
#include <string_view>

namespace corvane::reconfigcli {

// Text that came from elsewhere (a device id, a server's message, a
// published payload) as it may be shown to people on a terminal, where a
// control character would be obeyed rather than shown (an ESC sequence can
// move the cursor, rewrite the screen, set the window title):
//   - every byte of a control character (C0, DEL, the C1 characters U+0080
//     to U+009F written in UTF-8) and of the Unicode direction controls
//     (U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), and every byte
//     that is not part of valid UTF-8, as \xHH (two lowercase hex digits);
//   - a backslash as \\, so that an escape and the same characters given
//     literally never look alike;
//   - the rest (printable ASCII, printable UTF-8) as it is.
std::string escapedForTerminal(std::string_view text);

// A line of JSON whose strings may hold DEL and the C1 characters, which
// JSON leaves unescaped: those as \u007f, \u0080 to \u009f, the same JSON
// text for a JSON reader, and nothing a terminal obeys. (JSON escapes the C0
// characters itself.)
std::string withJsonControlsEscaped(std::string_view json);

}  // namespace corvane::reconfigcli
