// UTF-8 decoding and encoding shared by the text, JSON and engine code.

#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace glyphd {

// The code point a Rune carries when its bytes start no valid sequence.
inline constexpr char32_t kInvalidRune = 0xFFFFFFFF;

struct Rune {
  char32_t cp;  // kInvalidRune when invalid
  size_t len;   // bytes taken: 1 to 4, always 1 when invalid
};

// Decodes the character that starts at s[pos]; requires pos < s.size().
// Overlong forms, surrogates, values beyond U+10FFFF and sequences cut short
// by the end of `s` are invalid, and an invalid byte is a sequence of its own
// (length 1), so a caller that skips `len` bytes resynchronises at once.
Rune decodeRune(std::string_view s, size_t pos = 0);

// Appends the UTF-8 form of `cp`, which must be at most U+10FFFF.
void appendRune(std::string& out, char32_t cp);

}  // namespace glyphd
