/*
 * Tests the runtime loader and ModelSession against small test models. initOrt loads the runtime
 * library from a path, or by its plain name when the path is empty, and its failures name both the
 * path and the reason. ModelSession::open reads a model from caller bytes or from a path and
 * reports the model's first input and output. run feeds the caller's values with a width and
 * height, and returns the output's shape and values, or one of the caller's OutputErrors texts.
 * Sessions are opened on the runtime that runtime() returns, or on one that initOrt made.
 */
#include "ort.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/scratch_dir.h"
#include "support/test_models.h"
#include "files.h"

namespace glyphd {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace testmodels;

// These are the two texts that run reports: the first when there is no output, the second when the
// output has another element type.
constexpr OutputErrors kErrors{"no output", "wrong output"};

Result<ModelSession> openFile(const std::string& path) {
  // No bytes are passed, so the model is read from the path. The last argument is the text
  // returned when the model lacks an input or an output.
  return ModelSession::open(runtime(), path, nullptr, 1, "no input or output");
}

TEST(InitOrt, FailuresNameThePathAndTheReason) {
  auto missing = initOrt("/nonexistent/libonnxruntime.so");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message, HasSubstr("/nonexistent/libonnxruntime.so"));
  // The first failure comes from loading, so the system's own reason follows the path.
  EXPECT_THAT(missing.error().message, HasSubstr("No such file"));

  // libm.so.6 loads, but it has no OrtGetApiBase, so this failure comes from the symbol lookup and
  // not from the loader.
  auto notRuntime = initOrt("libm.so.6");
  ASSERT_FALSE(notRuntime);
  EXPECT_EQ(notRuntime.error().message, "OrtGetApiBase not found in libm.so.6");

  // No path: the plain name through the system's search.
  auto plain = initOrt("");
  // The plain name may or may not resolve on a given machine, so only a failure is checked. The
  // plain name then appears between a space and a colon.
  if (!plain) {
    EXPECT_THAT(plain.error().message, HasSubstr(" libonnxruntime.so: "));
  }
}

TEST(InitOrt, LoadsTheRuntime) {
  auto rt = initOrt(GLYPHD_ORT_LIBRARY);
  ASSERT_TRUE(rt) << rt.error().message;
  EXPECT_NE((*rt)->env(), nullptr);
  EXPECT_NE((*rt)->cpuMemory(), nullptr);
}

// Runs in a process of its own (the death-test machinery starts one), so no
// runtime of an earlier test is alive there.
TEST(InitOrtDeathTest, SessionsRunOnOneSharedPoolThatLaterRuntimesJoin) {
  // With "threadsafe", the child process re-executes the test binary instead of forking. This
  // keeps threads of the parent out of the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto shared = initOrt(GLYPHD_ORT_LIBRARY, 3);
        if (!shared || (*shared)->sharedThreads() != 3) std::exit(1);
        // The library has one environment per process: a second runtime gets it as it is.
        auto later = initOrt(GLYPHD_ORT_LIBRARY, 0);
        if (!later || (*later)->sharedThreads() != 3) std::exit(2);
        std::vector<float> values(12, 0.5f);
        for (const auto& rt : {*shared, *later}) {
          // Each runtime runs the pass-through in_fixed2 model, a 1×3×2×2 input of 12 values. The
          // output must equal the input. Distinct exit codes tell which step failed.
          auto s = ModelSession::open(rt, tinyModel("in_fixed2"), nullptr, 1, "io");
          if (!s) std::exit(3);
          auto out = s->run(values, 2, 2, kErrors);
          if (!out || std::vector<float>(out->values().begin(), out->values().end()) != values) std::exit(4);
        }
        shared->reset();
        later->reset();
        // With every runtime gone, a new one is made as asked.
        auto alone = initOrt(GLYPHD_ORT_LIBRARY, 0);
        std::exit(alone && (*alone)->sharedThreads() == 0 ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ModelSession, ReadsTheFirstInputAndOutput) {
  auto s = openFile(tinyModel("in_n3h48w"));
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->inputName(), "x");
  EXPECT_EQ(s->outputName(), "y");
  // The -1 is the open width; the other extents are fixed.
  EXPECT_THAT(s->inputShape(), ElementsAre(1, 3, 48, -1));
}

TEST(ModelSession, InputSizeTakesPositiveExtentsElseDefaults) {
  struct Case {
    const char* model;
    int64_t width, height;
  } cases[] = {
      {"in_n3h48w", 320, 48},  // open width only
      {"in_open", 320, 32},    // both open
      {"in_640", 640, 640},    // fixed
      {"in_rank3", 320, 32},   // fewer than four extents
      {"in_zero", 320, 32},    // an extent of 0 is open
  };
  for (const auto& c : cases) {
    auto s = openFile(tinyModel(c.model));
    ASSERT_TRUE(s) << c.model << ": " << s.error().message;
    // 320 and 32 are the fallbacks. Each positive extent of the model shape replaces one of them,
    // so in_n3h48w gives 320 wide (open) and 48 high (fixed).
    auto size = s->inputSize(320, 32);
    EXPECT_EQ(size.width, c.width) << c.model;
    EXPECT_EQ(size.height, c.height) << c.model;
  }
}

TEST(ModelSession, OpenFailures) {
  auto noInput = openFile(tinyModel("no_input"));
  ASSERT_FALSE(noInput);
  // A well-formed model with no input or output gets the caller's text.
  EXPECT_EQ(noInput.error().message, "no input or output");

  testing::ScratchDir dir;
  // A junk file and a path never written both fail with the runtime's own message. That message is
  // not empty, differs from the caller's text and has no trailing whitespace.
  for (const std::string& path : {dir.write("junk.onnx", "not a model"), dir / "missing.onnx"}) {
    auto s = openFile(path);
    ASSERT_FALSE(s) << path;
    EXPECT_FALSE(s.error().message.empty());
    EXPECT_NE(s.error().message, "no input or output");
    EXPECT_FALSE(isspace(static_cast<unsigned char>(s.error().message.back())));
  }
}

TEST(ModelSession, BytesWinOverThePathEvenWhenEmpty) {
  const Bytes bytes = *readFile(tinyModel("in_fixed2")).bytes;
  // Non-null bytes are used instead of the path, so a nonexistent path still opens.
  auto fromMemory = ModelSession::open(runtime(), "/nonexistent.onnx", &bytes, 1, "io");
  ASSERT_TRUE(fromMemory) << fromMemory.error().message;
  EXPECT_THAT(fromMemory->inputShape(), ElementsAre(1, 3, 2, 2));

  const std::vector<uint8_t> empty;
  // Empty bytes are still chosen over a valid path, and opening fails with the runtime's message,
  // not with "io".
  auto fromEmpty = ModelSession::open(runtime(), tinyModel("in_fixed2"), &empty, 1, "io");
  ASSERT_FALSE(fromEmpty);
  EXPECT_NE(fromEmpty.error().message, "io");
}

TEST(ModelSession, RunsOverTheCallersValues) {
  auto s = openFile(tinyModel("in_fixed2"));
  ASSERT_TRUE(s) << s.error().message;
  std::vector<float> values(12);
  // The values are 0, 0.5, …, 5.5, so a pass-through model must give them back in order.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i) / 2;
  auto out = s->run(values, 2, 2, kErrors);
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_THAT(out->shape(), ElementsAre(1, 3, 2, 2));
  EXPECT_THAT(std::vector<float>(out->values().begin(), out->values().end()),
              ::testing::ContainerEq(values));
}

TEST(ModelSession, AFailedRunLeavesTheSessionUsable) {
  auto s = openFile(tinyModel("in_fixed2"));
  ASSERT_TRUE(s) << s.error().message;
  std::vector<float> values(3 * 3 * 3, 1.0f);
  // 27 values at 3×3 do not fit the fixed 2×2 input, and the runtime's message mentions
  // dimensions. Afterwards a correct 12-value run must still succeed.
  auto bad = s->run(values, 3, 3, kErrors);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message, HasSubstr("dimensions"));
  values.resize(12);
  EXPECT_TRUE(s->run(values, 2, 2, kErrors));
}

TEST(ModelSession, AnOutputOfAnotherTypeGetsTheCallersText) {
  auto s = openFile(tinyModel("double_out"));
  ASSERT_TRUE(s) << s.error().message;
  std::vector<float> values(3 * 4 * 4);
  // double_out yields a double output, so run returns the caller's "wrong output" text.
  auto out = s->run(values, 4, 4, kErrors);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "wrong output");
}

}  // namespace
}  // namespace glyphd
