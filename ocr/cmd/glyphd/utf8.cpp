#include "utf8.h"

#include <cstdint>

namespace glyphd {

Rune decodeRune(std::string_view s, size_t pos) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[pos + k]); };
  const uint8_t b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // The bounds of the second byte rule out overlong forms (E0, F0),
  // surrogates (ED) and values past U+10FFFF (F4) without decoding first.
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalidRune, 1};
  }
  if (s.size() - pos < n || byte(1) < lo || byte(1) > hi) return {kInvalidRune, 1};
  char32_t cp = b0 & (0xFF >> (n + 1));
  cp = (cp << 6) | (byte(1) & 0x3F);
  for (size_t k = 2; k < n; k++) {
    if ((byte(k) & 0xC0) != 0x80) return {kInvalidRune, 1};
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  return {cp, n};
}

void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace glyphd
