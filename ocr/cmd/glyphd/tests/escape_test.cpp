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
