/*
 * Tests the orientation classifier and the unwarping engine, built from small model files and one
 * real textline model. Helpers build an engine from a named model file, and each case calls apply
 * on a small sample image. Classifier results are compared pixel by pixel with rotations of a 3 x
 * 2 sample whose pixels all differ, so a wrong turn cannot match by chance. Separate checks on
 * minX and minY show that a turned image is moved to the origin while a kept one keeps its
 * offsets. Error cases pin the exact message of each failure.
 */
#include "cls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "preprocess.h"
#include "support/test_models.h"

namespace glyphd {
namespace {

using ::testing::ElementsAre;
using namespace testmodels;

// Records a failure that names the model and the message, then returns null, so the caller's
// ASSERT_TRUE or first use stops the case.
std::shared_ptr<const ClsEngine> classifier(const std::string& name) {
  auto e = newClsEngine(runtime(), fromFile(tinyModel(name)), "textline-orientation", 1);
  if (!e) ADD_FAILURE() << name << ": " << e.error().message;
  return e ? *e : nullptr;
}

// A 3 x 2 image with every pixel different, placed away from the origin.
Image sample() {
  // pix holds 4 bytes per pixel, so 24 values, i * 9 runs 0..207: every byte is distinct and none
  // wraps past 255.
  Image img(3, 2);
  // Offsets away from zero let the tests tell a result moved to the origin from one that kept its
  // bounds.
  img.minX = 7;
  img.minY = -4;
  for (size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 9);
  return img;
}

// Bounds are left out here and checked on their own, since turned and kept results differ in them.
bool samePixels(const Image& a, const Image& b) {
  return a.width == b.width && a.height == b.height && a.pix == b.pix;
}

TEST(ClsEngine, TurnsByTheWinningClass) {
  const Image img = sample();
  // Each model must give exactly the listed turn of the sample; a two-class model and a six-class
  // model both give the half turn.
  struct Case {
    const char* model;
    Image want;
  } cases[] = {
      {"cls2_1", rotate180(img)},  // a two-class model: 1 is upside down
      {"cls4_1", rotate90(img)},
      {"cls4_2", rotate180(img)},
      {"cls4_3", rotate270(img)},
      {"cls6_4", rotate180(img)},
  };
  for (const auto& c : cases) {
    auto e = classifier(c.model);
    ASSERT_TRUE(e);
    auto got = e->apply(img);
    ASSERT_TRUE(got) << c.model << ": " << got.error().message;
    EXPECT_TRUE(samePixels(*got, c.want)) << c.model;
    // Every turned result starts at 0, 0, whatever offsets the input had.
    EXPECT_EQ(got->minX, 0) << c.model;
    EXPECT_EQ(got->minY, 0) << c.model;
  }
  // A quarter turn swaps the sides, 3 x 2 becoming 2 wide, so those cases also change the image's
  // shape.
  EXPECT_EQ(rotate90(img).width, 2);
}

TEST(ClsEngine, UprightAndUnknownClassesKeepTheImageAndItsBounds) {
  const Image img = sample();
  // These models are expected to leave the sample as it is, offsets 7 and -4 included.
  for (const char* model : {"cls2_0", "cls6_5", "cls_tie"}) {
    auto got = classifier(model)->apply(img);
    ASSERT_TRUE(got) << model << ": " << got.error().message;
    EXPECT_TRUE(samePixels(*got, img)) << model;
    EXPECT_EQ(got->minX, 7) << model;
    EXPECT_EQ(got->minY, -4) << model;
  }
}

TEST(ClsEngine, InputSizeAndErrors) {
  // The size comes from the model's declared input; the model with open sizes gets 224 x 224, and
  // name is the string given at construction.
  EXPECT_EQ(classifier("cls2_0")->inputWidth, 192);
  EXPECT_EQ(classifier("cls2_0")->inputHeight, 48);
  EXPECT_EQ(classifier("in_open")->inputWidth, 224);
  EXPECT_EQ(classifier("in_open")->inputHeight, 224);
  EXPECT_EQ(classifier("in_open")->name, "textline-orientation");

  // A model without a usable input is refused when the engine is built, not later in apply.
  auto noInput = newClsEngine(runtime(), fromFile(tinyModel("no_input")), "doc-orientation", 1);
  ASSERT_FALSE(noInput);
  EXPECT_EQ(noInput.error().message, "invalid cls model IO");

  auto wrongType = classifier("double_out")->apply(sample());
  ASSERT_FALSE(wrongType);
  EXPECT_EQ(wrongType.error().message, "unexpected cls output type");

  // An empty image fails before any inference.
  auto empty = classifier("cls2_1")->apply(Image());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "invalid image size");
}

std::shared_ptr<const UnwarpEngine> unwarper(const std::string& name) {
  auto e = newUnwarpEngine(runtime(), fromFile(tinyModel(name)), 1);
  if (!e) ADD_FAILURE() << name << ": " << e.error().message;
  return e ? *e : nullptr;
}

TEST(UnwarpEngine, GivesThePageTheModelDraws) {
  // The models draw a 3 x 2 page: red, green, blue / white, black, grey.
  for (const char* model : {"unwarp_nchw", "unwarp_nhwc", "unwarp_chw", "unwarp_hwc"}) {
    // The input does not matter here: each model draws a fixed page, and every one of the four
    // layouts must come back as the same RGBA pixels.
    auto page = unwarper(model)->apply(sample());
    ASSERT_TRUE(page) << model << ": " << page.error().message;
    EXPECT_EQ(page->width, 3) << model;
    EXPECT_EQ(page->height, 2) << model;
    // 24 values: 3 x 2 pixels of red, green, blue, alpha, with alpha 255 throughout.
    EXPECT_THAT(page->pix, ElementsAre(255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255,  //
                                       255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255))
        << model;
  }
}

TEST(UnwarpEngine, InputSizeAndErrors) {
  // With open input sizes the unwarper falls back to 488 x 488.
  EXPECT_EQ(unwarper("in_open")->inputWidth, 488);
  EXPECT_EQ(unwarper("in_open")->inputHeight, 488);
  EXPECT_EQ(unwarper("unwarp_nchw")->inputWidth, 64);

  auto noInput = newUnwarpEngine(runtime(), fromFile(tinyModel("no_input")), 1);
  ASSERT_FALSE(noInput);
  EXPECT_EQ(noInput.error().message, "invalid unwarp model IO");

  struct Case {
    const char* model;
    Image img;
    const char* error;
  } cases[] = {
      {"double_out", sample(), "unexpected unwarp output type"},
      {"unwarp_bad", sample(), "unsupported unwarp output shape"},
      {"unwarp_nchw", Image(), "invalid image size"},
  };
  for (const auto& c : cases) {
    auto got = unwarper(c.model)->apply(c.img);
    ASSERT_FALSE(got) << c.model;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(RealTextlineModel, TurnsUpsideDownLinesBack) {
  auto e = newClsEngine(runtime(), fromFile(realModel("textline_ori.onnx")), "textline-orientation", 1);
  ASSERT_TRUE(e) << e.error().message;
  EXPECT_EQ((*e)->inputWidth, 192);
  EXPECT_EQ((*e)->inputHeight, 48);
  for (const char* text : {"OCR 2024", "Stop here", "Hello World"}) {
    const Image upright = renderLine(text, "DejaVu-Sans", 32, 4);
    // Each rendered line is at most 4.2 times as wide as tall, near the model's 192 x 48 input,
    // which is 4 to 1.
    ASSERT_LE(upright.width, 4.2 * upright.height) << text;
    auto kept = (*e)->apply(upright);
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_TRUE(samePixels(*kept, upright)) << text << " was turned";
    // A half turn of the upright line must be turned back to exactly the upright pixels.
    auto turned = (*e)->apply(rotate180(upright));
    ASSERT_TRUE(turned) << turned.error().message;
    EXPECT_TRUE(samePixels(*turned, upright)) << text << " was not turned back";
  }
}

}  // namespace
}  // namespace glyphd
