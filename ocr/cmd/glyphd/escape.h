// Escapes: text made safe for where it is shown (HTML, quoted in an error
// text, a log line) and the hexadecimal digits that escapes are written and
// read with.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace glyphd {

// One character and what an escape writes in its place.
struct Replacement {
  char from;
  std::string_view to;
};

// What an escape writes in place of each ASCII character it changes, looked
// up in one step: the JSON writer consults it for every character it
// escapes.
class EscapeTable {
 public:
  constexpr EscapeTable(std::initializer_list<Replacement> replacements) {
    // A character outside ASCII does not compile: it indexes past the table.
    for (const Replacement& r : replacements) to_[static_cast<uint8_t>(r.from)] = r.to;
  }

  // Appends what the table writes in place of `c`; false, with nothing
  // appended, when the table leaves `c` as it is.
  bool append(std::string& out, char c) const {
    auto u = static_cast<uint8_t>(c);
    if (u >= to_.size() || to_[u].empty()) return false;
    out += to_[u];
    return true;
  }

 private:
  std::array<std::string_view, 128> to_{};
};

// Appends the `digits` lowest hexadecimal digits of `value` to `out`, most
// significant first, in lower case unless `upper`. Inline: escapes written
// in bulk call it for every escaped character.
inline void appendHex(std::string& out, uint32_t value, int digits, bool upper = false) {
  const char* table = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += table[(value >> shift) & 0xF];
}

// The value of the hexadecimal digit `c` (either case), or -1.
int hexDigitValue(char c);

// `text` appended to `out` with "&", "'", "<", ">" and the double quotation
// mark written as "&amp;", "&#39;", "&lt;", "&gt;" and "&#34;"; nothing else
// changes.
void appendHtmlEscaped(std::string& out, std::string_view text);
std::string htmlEscape(std::string_view text);

// How much of a request's own text an error text quotes: the first
// kQuotedInputLimit bytes, then kCutMarker when there was more. A client
// that sends megabytes gets a short error back, and the log stays short.
inline constexpr size_t kQuotedInputLimit = 64;
inline constexpr std::string_view kCutMarker = "...";

// `input` whole when it holds at most `limit` bytes; otherwise its longest
// prefix within that limit that splits no UTF-8 character (an invalid byte
// counts as a character of its own), followed by kCutMarker.
std::string cutInput(std::string_view input, size_t limit = kQuotedInputLimit);

// The quoted forms of error texts. Inside the quotation marks a backslash
// and the quotation mark in use get a backslash; BEL, BS, FF, LF, CR, TAB
// and VT are written \a \b \f \n \r \t \v, and the other ASCII control
// characters and DEL \xXX.
//
// quoteLine: a line in double quotation marks; bytes from 0x80 up are kept
// as they are ("--XyZ junk\r\n" gives "\"--XyZ junk\\r\\n\""). A line
// longer than kQuotedInputLimit is cut as cutInput cuts it, the marker
// after the closing quotation mark ("\"aaa...a\"...").
std::string quoteLine(std::string_view line);
// quoteByte: one byte in single quotation marks, read as the code point of
// the same value: printable ones as their UTF-8 form, the C1 controls, the
// no-break space and the soft hyphen as \u00XX ('x', '\'', '"', '\n',
// '\x01', '\u0085', 'é').
std::string quoteByte(uint8_t c);

// `text` made fit for one log line, whatever a client put in it: the ASCII
// control characters, DEL and the backslash are written as in the quoted
// forms above (\r \n \x00 \\); the C1 control characters U+0080 to
// U+009F (NEL among them) and the line and paragraph separators U+2028 and
// U+2029, which some log readers take for line ends, as \u0085, \u2028,
// \u2029; and every byte that is not part of valid UTF-8 (a raw C1 byte
// among them) as \xHH. So no request can start a log line of its own and
// every escape reads back one way; other valid UTF-8 text (a Chinese file
// name) is kept as it is.
std::string escapeForLog(std::string_view text);

// How much of a value from a request (a header, a file name) a log line
// shows: the first kLoggedInputLimit bytes. Escaped, they take at most
// 1 KB of the line before the marker (\xHH, four characters for one byte,
// is the longest escape), so no client can flood the log.
inline constexpr size_t kLoggedInputLimit = 256;

// A value from a request as a log line shows it: cut as cutInput cuts it to
// kLoggedInputLimit bytes, escaped as escapeForLog escapes it, kCutMarker
// after it when it was cut.
std::string requestValueForLog(std::string_view value);

}  // namespace glyphd
