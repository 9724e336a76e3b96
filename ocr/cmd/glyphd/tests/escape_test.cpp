#include "escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace glyphd {
namespace {

struct TextCase {
  std::string_view in, want;
};

TEST(Escape, QuotedErrorTexts) {
  const TextCase lines[] = {
      {"--XyZ junk\r\n", R"("--XyZ junk\r\n")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"it's", R"("it's")"},
      {"\a\b\f\t\v", R"("\a\b\f\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xc3\xa9\xff", "\"\xc3\xa9\xff\""},  // bytes from 0x80 up as they are
  };
  for (const auto& c : lines) EXPECT_EQ(quoteLine(c.in), c.want) << c.in;

  struct ByteCase {
    uint8_t in;
    std::string_view want;
  } bytes[] = {
      {'x', "'x'"},       {'\'', R"('\'')"},     {'"', "'\"'"},           {'\\', R"('\\')"},
      {'\n', R"('\n')"},  {0x01, R"('\x01')"},   {0x7F, R"('\x7f')"},     {0x85, R"('\u0085')"},
      {0xA0, R"('\u00a0')"}, {0xAD, R"('\u00ad')"}, {0xE9, "'\xc3\xa9'"}, {0xFF, "'\xc3\xbf'"},
  };
  for (const auto& c : bytes) EXPECT_EQ(quoteByte(c.in), c.want) << int{c.in};
}

// Quoted request text stops at 64 bytes and says so; shorter text is kept
// whole, and a cut never splits a character.
TEST(Escape, LongInputIsCutAtACharacterBoundary) {
  const std::string a64(64, 'a'), a63(63, 'a');
  const std::string e = "\xc3\xa9";  // two bytes
  struct Cut {
    std::string in, want;
  } cuts[] = {
      {"", ""},
      {a64, a64},
      {a64 + "b", a64 + "..."},
      {a63.substr(1) + e, a63.substr(1) + e},  // ends on the limit, whole
      {a63 + e, a63 + "..."},                  // é would cross the limit
      {a63 + "\xff\xff", a63 + "\xff..."},  // an invalid byte is a character of its own
      {std::string(30000000, '9'), std::string(64, '9') + "..."},
  };
  for (const auto& c : cuts) EXPECT_EQ(cutInput(c.in), c.want) << c.in.size() << " bytes";

  EXPECT_EQ(quoteLine(a64), '"' + a64 + '"');
  EXPECT_EQ(quoteLine(std::string(62, 'a') + "\r\n--"), '"' + std::string(62, 'a') + R"(\r\n"...)");
}

// No request text can end a log line or start one: every control byte and
// code point, every separator a log reader may split at and every byte that
// is not valid UTF-8 has an escape, and the backslash too, so an escape
// reads back one way; other text stays readable.
TEST(Escape, LogTextHasNoControlBytes) {
  const TextCase cases[] = {
      {"Mozilla/5.0 (X11) \xe6\x96\x87.png", "Mozilla/5.0 (X11) \xe6\x96\x87.png"},
      {"a\r\nFAKE LOG LINE\r\n.png", R"(a\r\nFAKE LOG LINE\r\n.png)"},
      {std::string_view("nul\0tab\tdel\x7f\x1b[31m", 17), R"(nul\x00tab\tdel\x7f\x1b[31m)"},
      {R"(C:\n "quoted")", R"(C:\\n "quoted")"},
      // NEL, the line and paragraph separators, the other C1 controls.
      {"x\u0085FORGED\u2028y\u2029z", R"(x\u0085FORGED\u2028y\u2029z)"},
      {"\u0080\u009f\u00a0\u2027\u202a", "\\u0080\\u009f\u00a0\u2027\u202a"},
      // Bytes that are not valid UTF-8: raw C1 bytes, a cut-short or
      // overlong sequence, a surrogate; the valid character after one stays.
      {"x\x85y\x9fz", R"(x\x85y\x9fz)"},
      {"\xe2\x80", R"(\xe2\x80)"},
      {"\xc0\x8a\xed\xa0\x80\xc3\xa9", "\\xc0\\x8a\\xed\\xa0\\x80\xc3\xa9"},
      {"\xff\xe6\x96\x87", "\\xff\xe6\x96\x87"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.want) << c.in;
}

// A value from a request takes a bounded part of its log line: its first
// 256 bytes, cut between characters and marked as error texts mark a cut,
// escaped after the cut, so at most 1 KB before the marker.
TEST(Escape, RequestValuesInTheLogAreCut) {
  auto repeat = [](std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; i++) out += text;
    return out;
  };
  const std::string a256(256, 'a'), a255(255, 'a'), wen = "\xe6\x96\x87";  // 文, three bytes
  struct Cut {
    std::string in, want;
  } cuts[] = {
      {"", ""},
      {a256, a256},
      {a256 + "b", a256 + "..."},
      {a255 + wen, a255 + "..."},                    // 文 would cross the limit
      {a255.substr(2) + wen, a255.substr(2) + wen},  // ends on the limit, whole
      {std::string(20000, '\n'), repeat("\\n", 256) + "..."},
      {std::string(1 << 20, '\x85'), repeat("\\x85", 256) + "..."},  // 1 KB and the marker
  };
  for (const auto& c : cuts) EXPECT_EQ(requestValueForLog(c.in), c.want) << c.in.size() << " bytes";
}

TEST(Escape, HtmlEscapesTheFiveMarkupCharactersOnly) {
  EXPECT_EQ(htmlEscape(R"(<a href="x">Tom & Jerry's</a> 100% é)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt; 100% é");
  std::string out = "kept:";
  appendHtmlEscaped(out, "&amp;");
  EXPECT_EQ(out, "kept:&amp;amp;");
}

TEST(Escape, HexDigitsBothWays) {
  std::string out;
  appendHex(out, 0x2028, 4);
  appendHex(out, 0xE9, 2, /*upper=*/true);
  appendHex(out, 0x1F, 1);
  EXPECT_EQ(out, "2028E9f");
  const std::string_view digits = "0123456789abcdefABCDEF";
  for (size_t i = 0; i < digits.size(); i++) {
    EXPECT_EQ(hexDigitValue(digits[i]), static_cast<int>(i < 16 ? i : i - 6)) << digits[i];
  }
  for (char c : std::string_view("gG/:@`\x80 ")) EXPECT_EQ(hexDigitValue(c), -1) << int{c};
}

}  // namespace
}  // namespace glyphd
