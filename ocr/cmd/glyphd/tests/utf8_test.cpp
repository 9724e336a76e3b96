/*
 * Tests the UTF-8 routines against tables of inputs and expected results. decodeRune meets valid,
 * overlong, surrogate, out-of-range and cut-off sequences. appendRune is checked by decoding what
 * it wrote. trimSpace, trimLeadingSpace and toLowerUnicode run through expectEach. SCOPED_TRACE
 * and the printed input identify a failing case.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace glyphd {
namespace {

TEST(Utf8Test, DecodesValidAndRejectsInvalidSequences) {
  struct Case {
    std::string in;
    char32_t cp;
    size_t len;
  };
  // Every invalid sequence decodes as kInvalidRune with length 1, so a caller skips one byte and
  // resumes at the next. The valid rows sit at the bounds of each length and on either side of the
  // surrogate range.
  const Case cases[] = {
      {"A", U'A', 1},
      {std::string(1, '\0'), 0, 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},                // smallest two-byte
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},           // smallest three-byte
      {"\xE2\x82\xAC", 0x20AC, 3},
      {"\xED\x9F\xBF", 0xD7FF, 3},          // just below the surrogates
      {"\xEE\x80\x80", 0xE000, 3},          // just above them
      {"\xEF\xBF\xBF", 0xFFFF, 3},
      {"\xF0\x90\x80\x80", 0x10000, 4},     // smallest four-byte
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"\xC0\x80", kInvalidRune, 1},        // overlong NUL
      {"\xC1\xBF", kInvalidRune, 1},        // overlong two-byte
      {"\xE0\x9F\xBF", kInvalidRune, 1},    // overlong three-byte
      {"\xF0\x8F\xBF\xBF", kInvalidRune, 1},  // overlong four-byte
      {"\xED\xA0\x80", kInvalidRune, 1},    // high surrogate
      {"\xED\xBF\xBF", kInvalidRune, 1},    // low surrogate
      {"\xF4\x90\x80\x80", kInvalidRune, 1},  // U+110000
      {"\xF5\x80\x80\x80", kInvalidRune, 1},
      {"\xFF", kInvalidRune, 1},
      {"\xE2\x82", kInvalidRune, 1},        // truncated by the end
      {"\xF0\x9F\x98", kInvalidRune, 1},
      {"\xE2\x41\xAC", kInvalidRune, 1},    // continuation replaced by ASCII
      {"\xF0\x9F\x41\x80", kInvalidRune, 1},  // bad third byte
      {"\x80", kInvalidRune, 1},            // lone continuation byte
      {"\xBF\x41", kInvalidRune, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    Rune r = decodeRune(c.in);
    EXPECT_EQ(r.cp, c.cp);
    EXPECT_EQ(r.len, c.len);
  }
}

TEST(Utf8Test, DecodesAtAnOffsetWithinTheString) {
  // Offset 4 starts a four-byte lead cut off by the end of the string; offset 5 is a continuation
  // byte with no lead.
  const std::string s = "a\xE2\x82\xAC\xF0\x9F\x98";  // 'a', U+20AC, then a cut-off sequence
  EXPECT_EQ(decodeRune(s, 1).cp, 0x20AC);
  EXPECT_EQ(decodeRune(s, 1).len, 3u);
  EXPECT_EQ(decodeRune(s, 4).cp, kInvalidRune);
  EXPECT_EQ(decodeRune(s, 5).cp, kInvalidRune);  // a continuation byte on its own
}

TEST(Utf8Test, EncodingRoundTrips) {
  for (char32_t cp : {0x00u, 0x41u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFDu,
                      0xFFFFu, 0x10000u, 0x1F600u, 0x10FFFFu}) {
    // The "x" prefix makes decoding start at offset 1, so the expected length is everything
    // appendRune added.
    std::string out = "x";
    appendRune(out, cp);
    Rune r = decodeRune(out, 1);
    EXPECT_EQ(r.cp, cp) << std::hex << static_cast<uint32_t>(cp);
    EXPECT_EQ(r.len, out.size() - 1) << std::hex << static_cast<uint32_t>(cp);
  }
}

// Each text through `f`, against what it should give.
struct TextCase {
  std::string_view in, want;
  // note is printed with a failure to say why the case expects what it does.
  const char* note = "";
};

template <typename F>
void expectEach(F f, std::initializer_list<TextCase> cases) {
  for (const TextCase& c : cases) EXPECT_EQ(f(c.in), c.want) << testing::PrintToString(c.in) << " " << c.note;
}

TEST(Utf8Test, TrimSpaceIsUnicodeAware) {
  // The second row holds Unicode white space beyond ASCII; it is removed from both ends, while the
  // space between x and y stays.
  expectEach(trimSpace, {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x y\u3000", "x y"},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF", "zero-width space and BOM are not white space"},
      {"\xff x \xa0", "\xff x \xa0", "broken UTF-8 is never white space"},
      {"\xc2", "\xc2"},
      {"", ""},
      {"   ", ""},
  });
  // trimLeadingSpace removes only the front, so the trailing no-break space remains.
  expectEach(trimLeadingSpace, {{"\u3000\t x \u00A0", "x \u00A0"}, {"x ", "x "}, {" ", ""}});
}

TEST(Utf8Test, LowerCaseUsesSimpleMapping) {
  // Each code point maps to one lower-case code point, so capital sigma becomes σ even at the end
  // of a word.
  expectEach(toLowerUnicode, {
      {"Chinese", "chinese"},
      {"\u00C4\u00D6\u00DC", "\u00E4\u00F6\u00FC"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3", "no final-sigma rule"},
      {"\u0130", "i", "dotted capital I: one character"},
      {"\u212A", "k", "Kelvin sign"},
      {"\u1E9E", "\u00DF"},
      {"\u4E2D\u6587", "\u4E2D\u6587"},
      {"\xff" "A\xe4", "\xff" "a\xe4", "broken bytes kept"},
  });
}

}  // namespace
}  // namespace glyphd
