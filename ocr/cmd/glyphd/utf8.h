// UTF-8 text: decoding and encoding characters, and the Unicode-aware
// trimming and lower-casing shared by the settings, intake and engine code.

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

// `s` without leading and trailing Unicode White_Space (blank, tab, LF, VT,
// FF, CR, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000). A view into `s`. Invalid UTF-8 is never white space.
std::string_view trimSpace(std::string_view s);

// `s` without its leading white space, as trimSpace takes it.
std::string_view trimLeadingSpace(std::string_view s);

// `s` with every character replaced by its Unicode simple lower-case
// mapping. Bytes that are not valid UTF-8 are copied unchanged.
std::string toLowerUnicode(std::string_view s);

}  // namespace glyphd
