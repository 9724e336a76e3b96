#include "escape.h"

#include "utf8.h"

namespace glyphd {
namespace {

constexpr EscapeTable kHtml = {
    {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"},
};

constexpr EscapeTable kQuoted = {
    {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
    {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"}, {'\\', "\\\\"},
};

// Appends the escape of `c` when it is an ASCII control character, DEL or
// the backslash; false, with nothing appended, for any other byte.
bool appendControlEscape(std::string& out, char c) {
  if (kQuoted.append(out, c)) return true;
  if (static_cast<uint8_t>(c) >= 0x20 && c != 0x7F) return false;
  out += "\\x";
  appendHex(out, static_cast<uint8_t>(c), 2);
  return true;
}

// `c` (ASCII) as it stands between the quotation marks `quote`.
void appendQuotedAscii(std::string& out, char c, char quote) {
  if (appendControlEscape(out, c)) return;
  if (c == quote) out += '\\';
  out += c;
}

// How many bytes of `input` a cut to `limit` keeps (see cutInput).
size_t quotedLength(std::string_view input, size_t limit = kQuotedInputLimit) {
  if (input.size() <= limit) return input.size();
  size_t n = 0;
  for (;;) {
    size_t next = n + decodeRune(input, n).len;
    if (next > limit) return n;
    n = next;
  }
}

// Whether a log reader may take the code point `cp` for a control or a line
// end: the C1 controls and the line and paragraph separators.
bool escapedInLog(char32_t cp) { return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029; }

}  // namespace

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendHtmlEscaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (!kHtml.append(out, c)) out += c;
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  appendHtmlEscaped(out, text);
  return out;
}

std::string cutInput(std::string_view input, size_t limit) {
  size_t n = quotedLength(input, limit);
  std::string out(input.substr(0, n));
  if (n < input.size()) out += kCutMarker;
  return out;
}

std::string quoteLine(std::string_view line) {
  size_t n = quotedLength(line);
  std::string out = "\"";
  for (char c : line.substr(0, n)) {
    if (static_cast<uint8_t>(c) < 0x80) {
      appendQuotedAscii(out, c, '"');
    } else {
      out += c;
    }
  }
  out += '"';
  if (n < line.size()) out += kCutMarker;
  return out;
}

std::string quoteByte(uint8_t c) {
  std::string out = "'";
  if (c < 0x80) {
    appendQuotedAscii(out, static_cast<char>(c), '\'');
  } else if (c <= 0xA0 || c == 0xAD) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    appendRune(out, c);
  }
  return out + "'";
}

std::string escapeForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (static_cast<uint8_t>(c) < 0x80) {
      if (!appendControlEscape(out, c)) out += c;
      i++;
      continue;
    }
    const Rune r = decodeRune(text, i);
    if (r.cp == kInvalidRune) {
      out += "\\x";
      appendHex(out, static_cast<uint8_t>(c), 2);
    } else if (escapedInLog(r.cp)) {
      out += "\\u";
      appendHex(out, r.cp, 4);
    } else {
      out += text.substr(i, r.len);
    }
    i += r.len;
  }
  return out;
}

std::string requestValueForLog(std::string_view value) { return escapeForLog(cutInput(value, kLoggedInputLimit)); }

}  // namespace glyphd
