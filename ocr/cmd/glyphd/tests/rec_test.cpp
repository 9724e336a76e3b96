/*
 * Tests for the CTC recognizer: decodeCtc maps a [1, T, K] score tensor to text, per-step indices
 * and a mean softmax score, and softmaxProb gives that per-step probability. selectRecEngines
 * filters engines by a language string, and newRecEngine builds an engine from a model and a
 * newline-separated dictionary. Synthetic rows from Output fix the argmax at every step, so each
 * test can compute its expected text and score itself. Tiny models cover input-shape handling and
 * error messages. The real models check exact reading of rendered lines and identical results when
 * one detector and one recognizer are shared by 16 threads.
 */
#include "rec.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "det.h"
#include "support/test_models.h"
#include "utils.h"

namespace glyphd {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace testmodels;

// A [1, T, K] output whose step t has its maximum at classes[t].
struct Output {
  // Class count K per step; values holds T rows of K floats, laid out step by step.
  int64_t k;
  std::vector<float> values;
  std::vector<int64_t> shape;
  Output(int64_t k_, std::initializer_list<int64_t> classes) : k(k_) {
    for (int64_t c : classes) {
      // Non-target classes get 0.1*j, which stays below 2.0 for any K up to 20, so the argmax is c
      // and no tie occurs; e.g. K=4, c=1 gives {0, 2, 0.2, 0.3}.
      for (int64_t j = 0; j < k; ++j) values.push_back(j == c ? 2.0f : 0.1f * static_cast<float>(j));
    }
    // T is the number of classes listed, so each listed class becomes one time step.
    shape = {1, static_cast<int64_t>(classes.size()), k};
  }
};

// The probability the decoder gives a step whose maximum is 2.0.
double oneHot(int64_t k, int64_t c) {
  // Rebuilds the row Output writes, so the expected score goes through the same softmaxProb call
  // the decoder makes, with 2.0 passed as the row maximum.
  std::vector<float> row;
  for (int64_t j = 0; j < k; ++j) row.push_back(j == c ? 2.0f : 0.1f * static_cast<float>(j));
  return softmaxProb(row, c, 2.0f);
}

// Three keys map to classes 1 to 3; with K=4 there is no space class, and with K=5 class 4 is the
// space.
const std::vector<std::string> kAbc = {"a", "b", "c"};

TEST(DecodeCTC, ClassLayout) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    Output out;
    std::string text;
    std::vector<int64_t> steps;
  } cases[] = {
      {"class c is key c-1", kAbc, Output(4, {1, 2, 3}), "abc", {0, 1, 2}},
      {"K = keys + 2 ends with the space class", kAbc, Output(5, {1, 4, 2}), "a b", {0, 1, 2}},
      {"a trimmed space keeps its step", kAbc, Output(5, {4, 1, 4}), "a", {0, 1, 2}},
      {"first key is not shifted whatever it is", {"'", "b", "c"}, Output(5, {1, 2}), "'b", {0, 1}},
      {"\"!\" first changes nothing", {"!", "b", "c"}, Output(5, {1, 4, 3}), "! c", {0, 1, 2}},
      {"classes past the keys count without text", kAbc, Output(7, {5, 5, 1, 6}), "a", {0, 2, 3}},
      {"a blank between equal classes counts both", kAbc, Output(4, {3, 3, 0, 3}), "cc", {0, 3}},
      {"repeats count once", kAbc, Output(4, {3, 3, 3}), "c", {0}},
      {"all blank", kAbc, Output(4, {0, 0, 0}), "", {}},
  };
  // Each case checks the text, the counted steps, stepCount equal to T, and the score.
  for (auto& c : cases) {
    auto r = decodeCtc(c.out.values, c.out.shape, c.keys);
    ASSERT_TRUE(r) << c.what << ": " << r.error().message;
    EXPECT_EQ(r->text, c.text) << c.what;
    EXPECT_EQ(r->steps, c.steps) << c.what;
    EXPECT_EQ(r->stepCount, c.out.shape[1]) << c.what;
    // The expected score is the mean of per-step probabilities over counted steps only; for
    // "repeats count once" only step 0 contributes, so the score equals oneHot(4, 3). With no
    // counted steps the score must be exactly 0.
    double want = 0;
    for (int64_t t : c.steps) {
      const auto row = std::span(c.out.values).subspan(t * c.out.k, c.out.k);
      want += oneHot(c.out.k, std::max_element(row.begin(), row.end()) - row.begin());
    }
    EXPECT_DOUBLE_EQ(r->score, c.steps.empty() ? 0 : want / c.steps.size()) << c.what;
  }
}

TEST(DecodeCTC, BestClassTiesAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Rows of 21 classes: blank plus keys "a" to "t".
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 't'; ++c) keys.push_back(std::string(1, c));
  // Unset classes stay at -1, below every value a case sets, so only the listed classes compete.
  auto row = [](std::initializer_list<std::pair<int, float>> set) {
    std::vector<float> r(21, -1.0f);
    for (auto [i, v] : set) r[i] = v;
    return r;
  };
  struct Case {
    const char* what;
    std::vector<float> row;
    std::string text;
  } cases[] = {
      {"equal values keep the lower class", row({{3, 0.5f}, {13, 0.5f}}), "c"},
      {"the same across the row's lanes", row({{17, 0.5f}, {9, 0.5f}, {20, 0.5f}}), "i"},
      {"a NaN first value wins", row({{0, nan}, {5, 0.9f}}), ""},
      {"a NaN never wins", row({{2, nan}, {11, nan}, {19, 0.1f}}), "s"},
      {"-0 ties with 0", row({{4, -0.0f}, {12, 0.0f}}), "d"},
      {"the last class", row({{20, 2.0f}}), "t"},
  };
  for (const auto& c : cases) {
    // A single step with K=21, which is keys plus one, so class 20 is the key "t" rather than a
    // space class and class 0 gives empty text.
    const int64_t shape[] = {1, 1, 21};
    auto r = decodeCtc(c.row, shape, keys);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, c.text) << c.what;
  }
}

TEST(DecodeCTC, Shapes) {
  Output out(4, {1, 0, 2});
  auto three = decodeCtc(out.values, out.shape, kAbc);
  // A leading batch of 1 on a four-dimension shape must decode the same as the three-dimension
  // form.
  const int64_t four[] = {1, 1, 3, 4};
  auto withBatch = decodeCtc(out.values, four, kAbc);
  ASSERT_TRUE(three && withBatch);
  EXPECT_EQ(withBatch->text, "ab");
  EXPECT_EQ(withBatch->text, three->text);
  EXPECT_EQ(withBatch->steps, three->steps);

  // Eight extra floats past T*K must be ignored rather than read as another step.
  std::vector<float> surplus = out.values;
  surplus.resize(surplus.size() + 8, 9.0f);
  auto extra = decodeCtc(surplus, out.shape, kAbc);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->text, "ab");

  // Each shape is tried against the 12 values of out; {1, 4, 4} asks for 16, hence too small.
  struct Bad {
    std::vector<int64_t> shape;
    const char* error;
  } bad[] = {
      {{3, 4}, "invalid output shape"},
      {{1, 0, 4}, "invalid output dimensions"},
      {{1, 3, -1}, "invalid output dimensions"},
      {{1, 4, 4}, "output data too small"},
  };
  for (const auto& b : bad) {
    auto r = decodeCtc(out.values, b.shape, kAbc);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, b.error);
  }
}

TEST(SoftmaxProb, ProbabilityOfOneClass) {
  const std::vector<float> row = {0.0f, std::log(3.0f)};
  // With logits 0 and ln 3 the exponentials are 1 and 3, giving 3/4 and 1/4.
  EXPECT_NEAR(softmaxProb(row, 1, row[1]), 0.75, 1e-7);
  EXPECT_NEAR(softmaxProb(row, 0, row[1]), 0.25, 1e-7);
  // Classes out of range on either side give 0.
  EXPECT_EQ(softmaxProb(row, -1, row[1]), 0);
  EXPECT_EQ(softmaxProb(row, 2, row[1]), 0);
  const std::vector<float> nan = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
  // A NaN in the row makes the result 0 even for a finite class.
  EXPECT_EQ(softmaxProb(nan, 1, 1.0f), 0);
}

TEST(SelectRecEngines, PicksFamiliesByLanguage) {
  auto runner = [](const char* name) {
    RecEngine e;
    e.name = name;
    return e;
  };
  // The three lists check that output order is chinese then latin whatever the input order, and
  // that a lone engine is still returned when the language names only the other family.
  const std::vector<RecEngine> both = {runner("chinese"), runner("latin")};
  const std::vector<RecEngine> reversed = {runner("latin"), runner("chinese")};
  const std::vector<RecEngine> chineseOnly = {runner("chinese")};
  auto names = [](const std::vector<const RecEngine*>& picked) {
    std::vector<std::string> n;
    for (const auto* e : picked) n.push_back(e->name);
    return n;
  };
  // The language is trimmed, including the ideographic space, and matched case-insensitively;
  // empty, "default" or an unmatched name selects every engine.
  struct Case {
    const std::vector<RecEngine>* list;
    const char* language;
    std::vector<std::string> want;
  } cases[] = {
      {&both, "", {"chinese", "latin"}},
      {&both, " Default\t", {"chinese", "latin"}},
      {&both, "en", {"latin"}},
      {&both, "\u3000LATIN ", {"latin"}},
      {&both, "lat\u0130n", {"latin"}},  // capital dotted I lower-cases to i
      {&both, "zh-CN", {"chinese"}},
      {&both, "french", {"chinese", "latin"}},  // holds "ch" and "en"
      {&both, "german", {"chinese", "latin"}},  // wants neither
      {&reversed, "french", {"chinese", "latin"}},
      {&chineseOnly, "en", {"chinese"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(selectRecEngines(*c.list, c.language)), c.want) << c.language;
  }
}

// Two newline-ended entries, which must load as exactly the keys "a" and "b" with no empty
// trailing key.
const Bytes kDict = {'a', '\n', 'b', '\n'};

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so each CJK character counts
// once, not three times.
size_t codePoints(const std::string& s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

// Width 0 means the input width is left open; height is the model's when fixed, otherwise
// defaultHeight, and in_open with defaultHeight 0 gets 48.
TEST(NewRecEngine, InputSizeAndErrors) {
  struct Case {
    const char* model;
    int64_t defaultHeight;
    int64_t width, height;
  } cases[] = {
      {"in_n3h48w", 32, 0, 48},  // an open width stays open
      {"in_open", 32, 0, 32},
      {"in_open", 0, 0, 48},
      {"in_640", 32, 640, 640},
      {"in_rank3", 32, 0, 32},
  };
  for (const auto& c : cases) {
    auto e = newRecEngine(runtime(), fromFile(tinyModel(c.model)), kDict, c.defaultHeight, "latin", 1);
    ASSERT_TRUE(e) << c.model << ": " << e.error().message;
    EXPECT_EQ(e->inputWidth, c.width) << c.model;
    EXPECT_EQ(e->inputHeight, c.height) << c.model;
    EXPECT_EQ(e->name, "latin");
    EXPECT_THAT(e->keys, ElementsAre("a", "b"));
  }

  // The dictionary comes first: the missing model is never opened.
  auto noKeys = newRecEngine(runtime(), fromFile("/nonexistent.onnx"), {}, 48, "chinese", 1);
  ASSERT_FALSE(noKeys);
  EXPECT_EQ(noKeys.error().message, "empty keys data");

  // A model that opens but lacks the expected input fails at construction, not at recognize.
  auto noInput = newRecEngine(runtime(), fromFile(tinyModel("no_input")), kDict, 48, "chinese", 1);
  ASSERT_FALSE(noInput);
  EXPECT_EQ(noInput.error().message, "invalid model IO");
}

TEST(RecEngine, RunErrors) {
  auto e = newRecEngine(runtime(), fromFile(tinyModel("double_out")), kDict, 48, "chinese", 1);
  ASSERT_TRUE(e) << e.error().message;
  // A valid 20x10 image gets past the size check, so the failure comes from the output's element
  // type.
  auto wrongType = e->recognize(Image(20, 10));
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message, "unexpected output type");
  // A zero-size image is rejected with its own message.
  auto empty = e->recognize(Image());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "invalid image size");
}

// The real recognition model with its dictionary.
const RecEngine& realRec() {
  // Built once on first use through a function-local static, so every test and thread shares one
  // engine; a load failure is recorded and an empty engine returned, so later tests fail rather
  // than dereference an error.
  static const RecEngine e = [] {
    auto r = newRecEngine(runtime(), fromFile(realModel("rec_mobile.onnx")),
                          *readFile(realModel("dict.txt")).bytes, 48, "chinese", 2);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? *r : RecEngine{};
  }();
  return e;
}

TEST(RealRecModel, ReadsRenderedLinesExactly) {
  struct Case {
    std::string text, font;
    int pointSize;
  } cases[] = {
      {"Hello World 123", "DejaVu-Sans", 32},
      // About 1400 columns at height 48: read at its own width, not squeezed.
      {"The quick brown fox jumps over the lazy dog while five boxing wizards jump quickly",
       "DejaVu-Sans", 18},
      {"今天天气很好我们去公园散步", "Noto-Sans-CJK-SC", 32},
  };
  for (const auto& c : cases) {
    const Image line = renderLine(c.text, c.font, c.pointSize, 4);
    auto r = realRec().recognize(line);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->text, c.text) << line.width << "x" << line.height;
    EXPECT_GT(r->score, 0);
    // Every character came from a counted step, in order.
    EXPECT_GE(r->steps.size(), codePoints(r->text));
    EXPECT_TRUE(std::is_sorted(r->steps.begin(), r->steps.end()));
    EXPECT_LT(r->steps.back(), r->stepCount);
  }
}

TEST(RealModels, ShareRunnersAcrossThreads) {
  const Image page = convertImage({"-size", "900x300", "xc:white", "-font", "DejaVu-Sans",
                                   "-pointsize", "28", "-annotate", "+40+80", "Runners share one session",
                                   "-annotate", "+40+180", "without any lock at all"});
  auto det = newDetEngine(runtime(), fromFile(realModel("det_mobile.onnx")), 1);
  ASSERT_TRUE(det) << det.error().message;
  const std::vector<Image> lines = {renderLine("Hello World 123"), renderLine("parallel 42"),
                                    renderLine("天气很好", "Noto-Sans-CJK-SC")};
  const DetParams params = detParams(Config{});

  // Reference boxes and recognition results come from a single-threaded pass before any thread
  // starts.
  auto wantBoxes = (*det)->detect(page, params);
  ASSERT_TRUE(wantBoxes) << wantBoxes.error().message;
  std::vector<CtcResult> want;
  for (const Image& l : lines) want.push_back(*realRec().recognize(l));

  constexpr int kThreads = 16;
  // One counter per thread, each written only by its own thread, so the counts need no
  // synchronization.
  std::vector<int> mismatches(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 2; ++round) {
        auto boxes = (*det)->detect(page, params);
        mismatches[t] += !boxes || *boxes != *wantBoxes;
        for (size_t i = 0; i < lines.size(); ++i) {
          // Offsetting by t makes threads start on different lines, so concurrent calls work on
          // different inputs at the same moment.
          auto r = realRec().recognize(lines[(i + t) % lines.size()]);
          const CtcResult& w = want[(i + t) % lines.size()];
          // Scores are compared with !=, so results must be bit-identical to the single-threaded
          // run, not merely close.
          mismatches[t] += !r || r->text != w.text || r->score != w.score || r->steps != w.steps;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(mismatches, ::testing::Each(0));
  // The page has two annotated text lines, so the detector must find exactly two boxes.
  EXPECT_EQ(wantBoxes->size(), 2u);
}

}  // namespace
}  // namespace glyphd
