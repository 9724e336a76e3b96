/*
 * Tests renderDebugPage, which fills three slots in a fixed HTML page: file name, error text and
 * output text. The split helper finds each slot by the fixed markup on both sides of it, cuts out
 * its content, and keeps the rest of the page. This lets each test check two things: that a text
 * lands, escaped, in its own slot, and that nothing outside the slots changes. Fixed elements and
 * the exact default options JSON are checked as substrings of the blank page.
 */
#include "debug_page.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace glyphd {
namespace {

// The fixed text on both sides of each of the three slots.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kAround = {{
    {"<div class=\"row meta\">文件：", "<span id=\"metaExtra\"></span></div>"},
    {"<div class=\"row error\">", "</div>"},
    {"<textarea id=\"output\" readonly>\n", "</textarea>"},
}};

struct Split {
  std::array<std::string, 3> slots;  // what the page shows in slots 1, 2, 3
  std::string rest;                  // the page with the three slots emptied
};

// Slots are searched in page order. Each search starts where the previous slot's content began,
// which after the erase is just past that slot's opening markup. If a slot's markup is missing, a
// failure is recorded and the later slots stay empty.
Split split(const std::string& page) {
  Split s;
  s.rest = page;
  std::size_t from = 0;
  for (std::size_t i = 0; i < kAround.size(); ++i) {
    std::size_t begin = s.rest.find(kAround[i].first, from);
    EXPECT_NE(begin, std::string::npos) << "slot " << i + 1 << " not found";
    if (begin == std::string::npos) break;
    begin += kAround[i].first.size();
    // The closing markup is looked for after the content, so the first match is this slot's own.
    // Escaped text holds no '<', so it cannot contain that markup.
    std::size_t end = s.rest.find(kAround[i].second, begin);
    s.slots[i] = s.rest.substr(begin, end - begin);
    s.rest.erase(begin, end - begin);
    from = begin;
  }
  return s;
}

TEST(DebugPage, BlankPageHasTheFixedElementsAndEmptySlots) {
  const std::string page = renderDebugPage("", "", "");
  const Split s = split(page);
  EXPECT_EQ(s.slots, (std::array<std::string, 3>{"", "", ""}));
  // The blank page has nothing to cut, so the remainder must equal the whole page.
  EXPECT_EQ(s.rest, page);

  for (std::string_view part : {
           "<meta charset=\"utf-8\">",
           "<title>Quorvant OCR Debug</title>",
           "<h2>Quorvant OCR 调试</h2>",
           "<input id=\"imageFile\" type=\"file\" name=\"image\" accept=\"image/*\" required>",
           "<button id=\"submitBtn\" class=\"btn\">识别</button>",
           "<div>参数（JSON）</div>",
           "<div>可视化</div>",
           "<canvas id=\"canvas\"></canvas>",
           "width: 100%",
           "fetch('/ocr?boxes=1'",
       }) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  // The default options, exactly, as the content of the options box.
  EXPECT_NE(page.find(
                "<textarea id=\"options\" class=\"options\">\n"
                R"({"returnBoxes":true,"markdownIgnoreLabels":[],"useDocOrientationClassify":true,)"
                R"("useDocUnwarping":true,"useTextlineOrientation":true,"textDetLimitType":"min",)"
                R"("textDetLimitSideLen":1600,"textDetThresh":0.15,"textDetBoxThresh":0.3,)"
                R"("textDetUnclipRatio":2.0,"textRecScoreThresh":0,"parseLanguage":"ch+latin"})"
                "</textarea>"),
            std::string::npos);
  // With no form element, sending the image is left to the page's fetch call.
  EXPECT_EQ(page.find("<form"), std::string::npos) << "nothing on the page submits by itself";
}

TEST(DebugPage, EscapesEachTextAndChangesNothingElse) {
  const std::string blank = renderDebugPage("", "", "");
  struct Case {
    std::string_view in, shown;
  };
  // Double quotes become &#34;, single quotes &#39;, and '<', '>' and '&' become entities. Percent
  // signs, non-ASCII text, line breaks, a NUL byte and double braces come out unchanged. So a text
  // is never treated as a format string or a template.
  const Case cases[] = {
      {R"(a"b.png)", "a&#34;b.png"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"it's", "it&#39;s"},
      {"&amp; stays escaped once more", "&amp;amp; stays escaped once more"},
      {"100% %s %d %%", "100% %s %d %%"},
      {"图片 文件.png", "图片 文件.png"},
      {"\nline 1\r\n\tline 2\n", "\nline 1\r\n\tline 2\n"},
      {std::string_view("nul\0byte", 8), std::string_view("nul\0byte", 8)},
      {"{{errorText}} {{outputText}}", "{{errorText}} {{outputText}}"},
  };
  for (const Case& c : cases) {
    // Each text is tried in each slot with the other two empty. The remainder must equal the blank
    // page, which shows that a slot's text changes nothing outside it.
    for (std::size_t slot = 0; slot < 3; ++slot) {
      std::array<std::string_view, 3> texts{};
      texts[slot] = c.in;
      const Split s = split(renderDebugPage(texts[0], texts[1], texts[2]));
      std::array<std::string, 3> want{};
      want[slot] = c.shown;
      EXPECT_EQ(s.slots, want) << "text " << c.in << " in slot " << slot + 1;
      EXPECT_EQ(s.rest, blank) << "text " << c.in << " in slot " << slot + 1;
    }
  }
}

// The texts that the page route passes for its outcomes land in their slots.
TEST(DebugPage, OutcomesOfThePageRoute) {
  using Texts = std::array<std::string, 3>;
  // Busy and too-large outcomes have no file name. A decode error keeps the file name, and a
  // success puts several output lines in the third slot.
  const Texts cases[] = {
      {"", "server busy", ""},
      {"", "payload too large", ""},
      {"scan.gif", "gif: unexpected EOF", ""},
      {"页面.png", "", "format=png elapsedMs=12\nfirst line\n第二行"},
  };
  for (const Texts& t : cases) {
    EXPECT_EQ(split(renderDebugPage(t[0], t[1], t[2])).slots, t) << t[0] << t[1] << t[2];
  }
}

}  // namespace
}  // namespace glyphd
