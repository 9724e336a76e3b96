// The exact bytes of the JSON answers: clients and the debug page read them,
// so member order, omitted members and number forms are pinned here byte for
// byte (the daemon's tests only see them through the real models).
#include "handlers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace glyphd {
namespace {

// Two lines as recognition gives them: one with characters, one without
// (its "chars" left out) and with an empty text (written all the same).
std::vector<BoxDetail> twoLines() {
  BoxDetail first{20, -3, 119, 40, 0.1 + 0.2, -1.5707963267948966, "H\xC3\xA9", {}};
  first.chars = {{"H", 20, -3, 69, 40}, {"\xC3\xA9", 70, -3, 119, 40}};
  BoxDetail second{0, 0, 0, 0, 1e-7, 0, "", {}};
  return {first, second};
}

TEST(Answers, EnvelopeBytes) {
  Response detailed{.status = "ok", .text = "Hello <World>\n"};
  detailed.meta["elapsedMs"] = int64_t{12};
  detailed.meta["format"] = std::string("png");
  detailed.meta["engine"] = std::string("onnxruntime");
  detailed.meta["boxes"] = int64_t{2};
  detailed.meta["boxesDetail"] = twoLines();

  Response noLines{.status = "ok", .text = "x"};
  noLines.meta["boxes"] = int64_t{0};
  noLines.meta["boxesDetail"] = std::vector<BoxDetail>{};

  struct Case {
    std::string name;
    Response answer;
    std::string want;
  } cases[] = {
      {"detailed", detailed,
       R"({"status":"ok","text":"Hello \u003cWorld\u003e\n","meta":{"boxes":2,"boxesDetail":[)"
       R"({"x0":20,"y0":-3,"x1":119,"y1":40,"score":0.30000000000000004,"angle":-1.5707963267948966,)"
       R"("text":"H)" "\xC3\xA9" R"(","chars":[{"ch":"H","x0":20,"y0":-3,"x1":69,"y1":40},)"
       R"({"ch":")" "\xC3\xA9" R"(","x0":70,"y0":-3,"x1":119,"y1":40}]},)"
       R"({"x0":0,"y0":0,"x1":0,"y1":0,"score":1e-7,"angle":0,"text":""}],)"
       R"("elapsedMs":12,"engine":"onnxruntime","format":"png"}})"},
      {"no lines", noLines, R"({"status":"ok","text":"x","meta":{"boxes":0,"boxesDetail":[]}})"},
      {"bare", Response{.status = "ok"}, R"({"status":"ok"})"},
      {"error", Response{.status = "error", .error = ApiError{"busy", "server busy"}},
       R"({"status":"error","error":{"code":"busy","message":"server busy"}})"},
  };
  for (const auto& c : cases) {
    auto text = encodeResponse(c.answer);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.want) << c.name;
  }
}

TEST(Answers, BoxesBytes) {
  struct Case {
    std::vector<DetBox> boxes;
    std::string want;
  } cases[] = {
      {{}, R"({"boxes":[],"status":"ok"})"},
      {{{1, 2, 3, 4, 0.5, 0}, {-7, 0, 1500000, 9, 0.9999999999999999, 1.5e21}},
       R"({"boxes":[{"x0":1,"y0":2,"x1":3,"y1":4,"score":0.5,"angle":0},)"
       R"({"x0":-7,"y0":0,"x1":1500000,"y1":9,"score":0.9999999999999999,"angle":1.5e+21}],"status":"ok"})"},
  };
  for (const auto& c : cases) {
    auto text = encodeBoxes(c.boxes);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.want);
  }
}

// A score that is not a number cannot be written: the status and type go
// out, the body stays empty rather than half an object.
TEST(Answers, UnencodableAnswerLeavesTheBodyEmpty) {
  auto lines = twoLines();
  lines[1].score = std::numeric_limits<double>::quiet_NaN();
  Response answer{.status = "ok", .text = "x"};
  answer.meta["boxesDetail"] = lines;
  EXPECT_FALSE(encodeResponse(answer));

  HttpResponse res;
  res.body = "stale";
  writeJSON(res, 200, answer);
  EXPECT_EQ(res.status, 200u);
  EXPECT_EQ(res.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, "");

  writeJSON(res, 503, Response{.status = "ok"});
  EXPECT_EQ(res.status, 503u);
  EXPECT_EQ(res.body, "{\"status\":\"ok\"}\n");
}

}  // namespace
}  // namespace glyphd
