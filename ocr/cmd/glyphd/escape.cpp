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

// `c` (ASCII) as it stands between the quotation marks `quote`.
void appendQuotedAscii(std::string& out, char c, char quote) {
  if (kQuoted.append(out, c)) return;
  if (c == quote) {
    out += '\\';
    out += c;
  } else if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) {
    out += "\\x";
    appendHex(out, static_cast<uint8_t>(c), 2);
  } else {
    out += c;
  }
}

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

std::string quoteLine(std::string_view line) {
  std::string out = "\"";
  for (char c : line) {
    if (static_cast<uint8_t>(c) < 0x80) {
      appendQuotedAscii(out, c, '"');
    } else {
      out += c;
    }
  }
  return out + "\"";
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

}  // namespace glyphd
