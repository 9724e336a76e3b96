#include "utf8.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace glyphd {
namespace {

// Invalid UTF-8 is never white space: kInvalidRune is none of these.
bool isWhiteSpace(Rune r) {
  switch (r.cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r.cp >= 0x2000 && r.cp <= 0x200A;
  }
}

// The last character of `s` (not empty): walks back over at most three
// continuation bytes and accepts the sequence only if it ends exactly at the
// end of `s`.
Rune lastRune(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 4 && back <= n; back++) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) != 0x80) {
      Rune r = decodeRune(s.substr(n - back));
      if (r.cp != kInvalidRune && r.len == back) return r;
      break;
    }
  }
  return {kInvalidRune, 1};
}

}  // namespace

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

std::string_view trimLeadingSpace(std::string_view s) {
  for (Rune r; !s.empty() && isWhiteSpace(r = decodeRune(s));) s.remove_prefix(r.len);
  return s;
}

std::string_view trimSpace(std::string_view s) {
  s = trimLeadingSpace(s);
  for (Rune r; !s.empty() && isWhiteSpace(r = lastRune(s));) s.remove_suffix(r.len);
  return s;
}

std::string toLowerUnicode(std::string_view s) {
  // glibc's built-in C.UTF-8 locale carries the Unicode simple case mappings.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.cp < 0x80) {
      char c = s[0];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else if (r.cp == kInvalidRune || !utf8) {
      out.append(s.substr(0, r.len));
    } else {
      appendRune(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.cp), utf8)));
    }
    s.remove_prefix(r.len);
  }
  return out;
}

}  // namespace glyphd
