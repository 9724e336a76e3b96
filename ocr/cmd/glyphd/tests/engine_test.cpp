/*
 * Checks the glyphd OCR engine at three levels. The pure steps (character boxes, line grouping,
 * line ordering and crop rectangles) are checked against tables of worked cases. Engine and
 * RunnerRegistry are built from tiny generated ONNX models that answer or fail in known ways, to
 * pin down start-up, fallbacks, box frames and threading. Real models read pages that ImageMagick
 * renders through convertImage. EngineTest makes one temporary root per suite and generates the
 * tiny models there once. Each test then gets its own directory, log file and model directory, and
 * must add every model or file before tinyEngine loads the registry.
 */
#include "engine.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/test_models.h"

namespace glyphd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using testmodels::convertImage;
using testmodels::runCommand;

// ---- Pure steps ------------------------------------------------------------

TEST(ApproxCharBoxes, SpreadsCharactersOverTheLine) {
  // One approxCharBoxes call: the line's corners, its text, the step each character was read at
  // among `count` steps, and the inclusive corners expected for each character. In the expected
  // boxes the line's x1 and y1 are one past the last pixel: 10..30 by 5..15 gives 10..29 by 5..14.
  struct Case {
    const char* name;
    int64_t x0, y0, x1, y1;
    std::string text;
    std::vector<int64_t> steps;
    int64_t count;
    std::vector<std::array<int64_t, 4>> want;  // X0, Y0, X1, Y1
  };
  // In "steps of their own", 80 pixels over 4 steps makes each step 20 wide, so A and B sit at
  // centres 110 and 150. The border falls halfway, at 130, and B runs to the line's end. In the
  // shared-border case the halfway point lies inside pixel 2, so both boxes take that pixel. The
  // last four cases show that empty text, a zero count, a zero width or a zero height each give no
  // boxes.
  const std::vector<Case> cases = {
      {"one character fills the line", 10, 5, 30, 15, "A", {7}, 9, {{10, 5, 29, 14}}},
      {"steps of their own", 100, 50, 180, 80, "AB", {0, 2}, 4,
       {{100, 50, 129, 79}, {130, 50, 179, 79}}},
      {"even spread when the counts differ", 100, 50, 164, 80, "ABC", {0, 5}, 8,
       {{100, 50, 111, 79}, {112, 50, 131, 79}, {132, 50, 163, 79}}},
      {"a border inside a column is shared", 0, 0, 7, 1, "AB", {0, 1}, 3,
       {{0, 0, 2, 0}, {2, 0, 6, 0}}},
      {"steps outside the range are clamped", 0, 0, 40, 10, "AB", {-5, 99}, 4,
       {{0, 0, 19, 9}, {20, 0, 39, 9}}},
      {"more characters than steps overlap, none empty", 0, 0, 3, 2, "ABCD", {}, 2,
       {{0, 0, 0, 1}, {0, 0, 1, 1}, {1, 0, 2, 1}, {2, 0, 2, 1}}},
      {"empty text", 0, 0, 10, 10, "", {}, 4, {}},
      {"no steps", 0, 0, 10, 10, "A", {0}, 0, {}},
      {"no width", 5, 0, 5, 10, "A", {0}, 4, {}},
      {"no height", 0, 5, 10, 5, "A", {0}, 4, {}},
  };
  // SCOPED_TRACE adds the case name to any failure inside the loop, so a table failure says which
  // case broke.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<CharBox> got = approxCharBoxes(c.x0, c.y0, c.x1, c.y1, c.text, c.steps, c.count);
    std::vector<std::array<int64_t, 4>> corners;
    // Comparing whole corner arrays prints every box on a mismatch, not just the first field that
    // differs.
    for (const CharBox& b : got) corners.push_back({b.x0, b.y0, b.x1, b.y1});
    EXPECT_EQ(corners, c.want);
  }
}

// Invalid UTF-8 must still give one box per character, with each bad byte replaced and not
// dropped.
TEST(ApproxCharBoxes, OneBoxPerCodePoint) {
  // Two CJK characters, a stray continuation byte and a truncated sequence.
  std::vector<CharBox> got = approxCharBoxes(0, 0, 100, 10, "中文\x80\xE4\xB8", {}, 10);
  std::vector<std::string> chars;
  for (const CharBox& b : got) chars.push_back(b.ch);
  // Three replacement characters for three bad bytes: one for the stray 0x80 and one for each byte
  // of the truncated sequence.
  EXPECT_THAT(chars, ElementsAre("中", "文", "\uFFFD", "\uFFFD", "\uFFFD"));
  // Boxes never move left, even when no steps are given and the characters are spread over the
  // line.
  for (size_t i = 1; i < got.size(); ++i) EXPECT_GE(got[i].x0, got[i - 1].x0);
  // The last box ends on the line's last pixel, 99 for a line given as 0..100.
  EXPECT_EQ(got.back().x1, 99);
}

// Readings are fed top to bottom; readings whose vertical centres lie close enough are joined by a
// space, and lines are separated by a newline.
TEST(LineGrouping, JoinsReadingsOfOneVisualLine) {
  struct Reading {
    std::string text;
    int64_t y0, y1;
  };
  struct Case {
    const char* name;
    std::vector<Reading> readings;
    std::string want;
  };
  // In the drifting case, c's centre lies 10 below a's, beyond the threshold of 6, yet c joins the
  // line. So each reading is not compared with the first reading alone. An empty reading neither
  // joins nor starts a line, and a page of empty readings gives the empty string.
  const std::vector<Case> cases = {
      // 20 pixels high, centres 4 apart.
      {"side by side", {{"P", 10, 29}, {"R", 14, 33}}, "P R"},
      // 10 pixels high: threshold 6.
      {"centres 6 apart join", {{"P", 20, 29}, {"R", 26, 35}}, "P R"},
      {"centres 7 apart split", {{"P", 20, 29}, {"R", 27, 36}}, "P\nR"},
      {"an empty reading leaves no trace", {{"P", 15, 24}, {"", 95, 104}, {"R", 17, 26}}, "P R"},
      {"a slanting line drifts", {{"a", 0, 9}, {"b", 5, 14}, {"c", 10, 19}}, "a b c"},
      {"the taller box sets the threshold", {{"big", 0, 99}, {"small", 50, 59}}, "big small"},
      {"three lines", {{"x", 0, 9}, {"y", 20, 29}, {"z", 40, 49}}, "x\ny\nz"},
      {"nothing read", {{"", 0, 9}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh grouping per case: add() keeps state between calls, and finish() returns the text of
    // everything added so far.
    LineGrouping lines;
    for (const Reading& r : c.readings) lines.add(r.text, r.y0, r.y1);
    EXPECT_EQ(lines.finish(), c.want);
  }
}

// The indices that are returned put the boxes with the largest width-to-height ratio first, and
// equal ratios keep their input order.
TEST(LongestLinesFirst, WidestForItsHeightFirstTiesInOrder) {
  // Every box gets the same trailing values, so only the corners decide the order.
  auto box = [](int64_t x0, int64_t y0, int64_t x1, int64_t y1) { return DetBox{x0, y0, x1, y1, 0.9, 0}; };
  struct Case {
    const char* name;
    std::vector<DetBox> boxes;
    std::vector<size_t> order;
  } cases[] = {
      {"none", {}, {}},
      {"widest first", {box(0, 0, 99, 19), box(0, 30, 399, 49), box(0, 60, 199, 79)}, {1, 2, 0}},
      // 400 x 80 reads at the width of 100 x 20: height counts.
      {"by width over height", {box(0, 0, 399, 79), box(0, 100, 149, 119)}, {1, 0}},
      {"ties keep their order", {box(0, 0, 99, 19), box(200, 0, 299, 19), box(0, 30, 99, 49)}, {0, 1, 2}},
      {"degenerate height", {box(0, 0, 9, -5), box(0, 0, 9, 0)}, {0, 1}},
  };
  // The result is a permutation of indices into `boxes`, not the boxes themselves.
  for (const Case& c : cases) EXPECT_EQ(longestLinesFirst(c.boxes), c.order) << c.name;
}

// Widening pads the line's sides by a share of its height and keeps its top and bottom. The
// result's x1 and y1 are one past the last pixel, clipped to the page.
TEST(LineCropRect, WidensSidewaysOnlyAtRatioTwo) {
  struct Case {
    const char* name;
    int64_t x0, y0, x1, y1;
    double ratio;
    std::array<int64_t, 4> want;
  };
  // For 30 rows (50..79) the pad is 9: 100-9=91 and 299+1+9=309, with rows 50 to 80. Ratio 3.0
  // pads like 2.0: 40 rows give 12. At the left, 2-12 clips to 0. At the right, 997+1+6=1004 clips
  // to the page width of 1000. A ratio below 2, or NaN, only turns the inclusive box into an
  // exclusive one, and a box wholly off the page gives all zeros.
  const std::vector<Case> cases = {
      {"30 high gets pad 9", 100, 50, 299, 79, 2.0, {91, 50, 309, 80}},
      {"5 high gets pad 2", 100, 50, 199, 54, 2.0, {98, 50, 202, 55}},
      {"40 high gets pad 12", 100, 50, 199, 89, 3.0, {88, 50, 212, 90}},
      {"clipped at the page", 2, 0, 50, 39, 2.0, {0, 0, 63, 40}},
      {"clipped on the right", 990, 10, 997, 29, 2.0, {984, 10, 1000, 30}},
      {"below 2 keeps the box", 100, 50, 299, 79, 1.99, {100, 50, 300, 80}},
      {"NaN keeps the box", 100, 50, 299, 79, std::nan(""), {100, 50, 300, 80}},
      {"outside the page is empty", 2000, 10, 2010, 29, 2.0, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The page is 1000 wide and 500 high, which sets the clipping limits in the cases above.
    CropRect r = lineCropRect(c.x0, c.y0, c.x1, c.y1, c.ratio, 1000, 500);
    EXPECT_EQ((std::array<int64_t, 4>{r.x0, r.y0, r.x1, r.y1}), c.want);
  }
}

// ---- Engines ------------------------------------------------------------------

const std::string kTextFont = "DejaVu-Sans";
const std::string kChineseFont = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

// A captured process log.
class LogFile {
 public:
  // Creates or truncates the log file and points the logger at its descriptor in append mode, so
  // each test starts with an empty log.
  explicit LogFile(const fs::path& path) : path_(path) {
    logger.redirect(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644));
  }
  // Reads the whole file each time, so a call sees everything logged up to that moment.
  std::string text() const {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Logger logger;

 private:
  fs::path path_;
};

// All four channels are set to 255, so the page is opaque white and not transparent.
Image whitePage(int64_t w, int64_t h) {
  Image img(w, h);
  std::fill(img.pix.begin(), img.pix.end(), uint8_t{255});
  return img;
}

// Paints [x0, x1] x [y0, y1] (inclusive) black.
void fillBlack(Image& img, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
  for (int64_t y = y0; y <= y1; ++y) {
    for (int64_t x = x0; x <= x1; ++x) {
      uint8_t* p = img.at(x, y);
      p[0] = p[1] = p[2] = 0;
      // Alpha is set as well, so painted pixels stay opaque even on a transparent page.
      p[3] = 255;
    }
  }
}

// Fixture shared by every engine test: a suite-wide root holds the tiny models, and each test gets
// a directory named after it under that root.
class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the X's in place and returns null on failure, so the buffer must be a
    // writable array.
    char tmpl[] = "/tmp/engine_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Engines load the runtime library from this variable; MissingRuntimeLibraryStopsStartUp
    // changes it and sets it back.
    setenv("ORT_DLL_PATH", GLYPHD_ORT_LIBRARY, 1);
    fs::create_directories(root_ / "tiny");
    // The script writes every tiny model used below into root/tiny once for the whole suite; tests
    // copy from there.
    runCommand({"/usr/bin/python3", GLYPHD_TESTS_DIR "/engine_models.py", (root_ / "tiny").string()});
  }
  // Removes the models and every test's directory and logs.
  static void TearDownTestSuite() { fs::remove_all(root_); }

  void SetUp() override {
    // Per-test directories keep model directories and logs apart, so no test sees another's files.
    dir_ = root_ / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::create_directories(dir_);
    log_ = std::make_unique<LogFile>(dir_ / "log.txt");
    cfg_.modelDir = (dir_ / "models").string();
    // Two threads by default; the threading tests set their own counts.
    cfg_.threads = 2;
    fs::create_directories(cfg_.modelDir);
  }

  // Puts the tiny model `from` into the model directory as `name`.
  void model(const std::string& name, const std::string& from) {
    // copy_file without overwrite options throws if the target exists, so each model name can be
    // placed only once per test.
    fs::copy_file(root_ / "tiny" / from, fs::path(cfg_.modelDir) / name);
  }
  void file(const std::string& name, const std::string& content) {
    // The temporary stream is flushed and closed at the end of the statement, before any loader
    // reads the file.
    std::ofstream(fs::path(cfg_.modelDir) / name) << content;
  }
  // A model directory with a dictionary for the tiny readers and the given
  // detector and reader ("" for none), and an engine built from the runners
  // loaded from it, which runners_ shares.
  std::unique_ptr<Engine> tinyEngine(const std::string& det, const std::string& rec) {
    // Always writes the shared dictionary, overwriting any earlier dict.txt, before the detector
    // and reader are copied in.
    file("dict.txt", "A\nB\n");
    if (!det.empty()) model("det_mobile.onnx", det);
    if (!rec.empty()) model("rec_mobile.onnx", rec);
    // The registry is read from the directory at this moment, so files added later have no effect
    // on this engine.
    auto runners = RunnerRegistry::load(cfg_, log_->logger);
    EXPECT_TRUE(runners) << (runners ? "" : runners.error().message);
    if (!runners) return nullptr;
    // Copied before the move, so the test can inspect the same runners the engine uses;
    // ChoosesRunnersBySize compares their addresses.
    runners_ = *runners;
    // On load failure the EXPECT has already recorded the error and the caller receives null,
    // which its ASSERT_TRUE catches.
    return std::make_unique<Engine>(log_->logger, std::move(*runners));
  }
  // The whole log text so far, for checks on logged lines.
  std::string log() const { return log_->text(); }

  // Shared by all tests in the suite and defined out of line below.
  static fs::path root_;
  fs::path dir_;
  std::unique_ptr<LogFile> log_;
  Config cfg_;
  // Empty until tinyEngine loads a registry.
  RunnerRegistry runners_;
};
fs::path EngineTest::root_;

// Preparation adds a 20-pixel opaque white frame and moves the page to origin 0, even without
// loaded models.
TEST_F(EngineTest, PreparedPageHasAWhiteBorder) {
  Engine e(log_->logger);
  Image page(100, 50);  // transparent black
  // The page's pixels are addressed from (7,3), so its far corner is (106,52).
  page.minX = 7, page.minY = 3;
  page.at(7, 3)[0] = 11;
  page.at(106, 52)[1] = 22;
  // Source (7,3) lands at (20,20) and source (106,52) at (119,69): the offset is removed and 20 is
  // added on each axis.
  Image out = e.preprocessDoc(page, cfg_);
  // 100+2*20 by 50+2*20.
  ASSERT_EQ(out.width, 140);
  ASSERT_EQ(out.height, 90);
  EXPECT_EQ(out.minX, 0);
  EXPECT_EQ(out.at(20, 20)[0], 11);
  EXPECT_EQ(out.at(119, 69)[1], 22);
  EXPECT_EQ(out.at(50, 50)[3], 0);  // transparent stays transparent inside
  // Corners and edges of the frame are opaque white, while the inside keeps the page's transparent
  // pixels.
  for (auto [x, y] : {std::pair{0, 0}, {19, 19}, {120, 70}, {139, 89}, {19, 50}, {60, 70}}) {
    EXPECT_THAT(std::vector<uint8_t>(out.at(x, y), out.at(x, y) + 4), ElementsAre(255, 255, 255, 255))
        << x << "," << y;
  }
  // An empty image still gets the frame: 40 by 40 and all white.
  Image empty = e.preprocessDoc(Image(), cfg_);
  EXPECT_EQ(empty.width, 40);
  EXPECT_EQ(empty.height, 40);
  EXPECT_TRUE(std::all_of(empty.pix.begin(), empty.pix.end(), [](uint8_t v) { return v == 255; }));
}

// An engine made from a logger alone has no runtime, and every entry point reports that.
TEST_F(EngineTest, UninitializedEngineRefusesEveryRequest) {
  Engine e(log_->logger);
  Image page = whitePage(50, 50);
  EXPECT_EQ(e.recognize(page, cfg_).error().message, "onnxruntime not initialized");
  EXPECT_EQ(e.recognizeDetailed(page, cfg_).error().message, "onnxruntime not initialized");
  EXPECT_EQ(e.detect(page, cfg_).error().message, "onnxruntime not initialized");
}

// ---- Start-up ----

TEST_F(EngineTest, StartsWithTheRealModels) {
  // The real model directory with the textline classifier only; document orientation and unwarping
  // have no model set.
  cfg_.modelDir = GLYPHD_MODELS_DIR;
  cfg_.textlineOriModel = std::string(GLYPHD_MODELS_DIR) + "/textline_ori.onnx";
  auto r = RunnerRegistry::load(cfg_, log_->logger);
  ASSERT_TRUE(r) << r.error().message;
  // One reader size ("mobile") with one reader, whose input height is 48.
  ASSERT_EQ(r->recBySize().size(), 1u);
  const std::vector<RecEngine>& list = r->recBySize().at("mobile");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "chinese");
  EXPECT_EQ(list[0].inputHeight, 48);
  EXPECT_TRUE(r->detBySize().contains("mobile"));
  ASSERT_TRUE(r->textlineOri());
  EXPECT_EQ(r->textlineOri()->name, "textline-orientation");
  // Optional models that are not configured are simply absent and log nothing, as the empty log
  // below shows.
  EXPECT_FALSE(r->docOri());
  EXPECT_FALSE(r->unwarp());
  EXPECT_EQ(log(), "");
}

TEST_F(EngineTest, StartsFromAModelPack) {
  // Size-less models in the pack count for every size, each with its own runner.
  const fs::path src = dir_ / "pack";
  fs::create_directories(src);
  // Models named without a size in the pack, like det.onnx, serve every size.
  fs::copy_file(root_ / "tiny" / "det_ink.onnx", src / "det.onnx");
  fs::copy_file(root_ / "tiny" / "rec_runs.onnx", src / "rec.onnx");
  fs::copy_file(root_ / "tiny" / "det_ink.onnx", src / "textline_ori.onnx");  // not a classifier, but loads
  std::ofstream(src / "dict.txt") << "A\nB\n";
  // Puts the four files, without their directories, into a password-protected zip named fwdata.bin
  // inside the model directory.
  runCommand({"zip", "-q", "-j", "-P", "s3cret", cfg_.modelDir + "/fwdata.bin", src / "det.onnx",
              src / "rec.onnx", src / "dict.txt", src / "textline_ori.onnx"});
  // The password the loader uses to open the pack.
  cfg_.packPassword = "s3cret";
  auto r = RunnerRegistry::load(cfg_, log_->logger);
  ASSERT_TRUE(r) << r.error().message;
  // All three sizes get a detector and exactly one reader from the single pair of size-less files.
  for (const char* size : {"ultra", "server", "mobile"}) {
    ASSERT_TRUE(r->recBySize().contains(size)) << size;
    EXPECT_EQ(r->recBySize().at(size).size(), 1u);
    EXPECT_TRUE(r->detBySize().contains(size)) << size;
  }
  // Each size gets its own detector runner, not a shared one.
  EXPECT_NE(r->detBySize().at("ultra").get(), r->detBySize().at("mobile").get());
  EXPECT_TRUE(r->textlineOri());
  EXPECT_EQ(log(), "");
}

TEST_F(EngineTest, MissingRuntimeLibraryStopsStartUp) {
  file("dict.txt", "A\n");
  model("rec_mobile.onnx", "rec_runs.onnx");
  // Leading and trailing blanks around the path show that the error names the trimmed path.
  setenv("ORT_DLL_PATH", "  /nowhere/libonnxruntime.so \t", 1);
  auto e = newEngine(cfg_, log_->logger);
  // Restored before the ASSERT, so a failed check cannot leave the broken path for the tests that
  // follow.
  setenv("ORT_DLL_PATH", GLYPHD_ORT_LIBRARY, 1);
  ASSERT_FALSE(e);
  EXPECT_THAT(e.error().message, HasSubstr("/nowhere/libonnxruntime.so"));
  EXPECT_THAT(e.error().message, Not(HasSubstr("\t")));
}

// Without any rec model, start-up fails and names the directory it searched.
TEST_F(EngineTest, ModelStoreFailureStopsStartUp) {
  auto e = newEngine(cfg_, log_->logger);  // an empty model directory
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "no rec model found in " + cfg_.modelDir);
}

TEST_F(EngineTest, BrokenModelsAreLoggedAndLeftOut) {
  // Breaks three optional pieces while keeping one working reader, so start-up succeeds and each
  // failure is logged.
  file("det_mobile.onnx", "not a model");
  file("rec_latin_mobile.onnx", "");  // no latin dictionary either
  file("dict_mobile.txt", "A\nB\n");
  // dict.txt is written by tinyEngine, so the orientation model path exists but holds no model.
  cfg_.docOriModel = (dir_ / "models" / "dict.txt").string();  // exists, is no model
  auto e = tinyEngine("", "rec_runs.onnx");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->initialized());
  EXPECT_TRUE(runners_.detBySize().empty());
  ASSERT_TRUE(runners_.recBySize().contains("mobile"));
  EXPECT_EQ(runners_.recBySize().at("mobile").size(), 1u);
  EXPECT_FALSE(runners_.docOri());
  const std::string text = log();
  // The per-size dictionary is used for the mobile reader; "A\nB\n" is 4 bytes.
  EXPECT_THAT(text, HasSubstr(" rec engine mobile: using per-model dict (4 bytes)\n"));
  EXPECT_THAT(text, HasSubstr(" det model init failed for size mobile: "));
  EXPECT_THAT(text, HasSubstr(" rec latin init failed for size mobile: empty keys data\n"));
  EXPECT_THAT(text, HasSubstr(" doc orientation init failed: "));
}

// Start-up succeeds even when every model fails to load; the failures surface only when a request
// arrives.
TEST_F(EngineTest, NoUsableModelGivesAnEngineWithEmptyTables) {
  file("det_mobile.onnx", "not a model");
  file("rec_mobile.onnx", "not a model either");
  auto e = tinyEngine("", "");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->initialized());
  EXPECT_TRUE(runners_.recBySize().empty());
  EXPECT_TRUE(runners_.detBySize().empty());
  EXPECT_THAT(log(), HasSubstr(" rec chinese init failed for size mobile: "));
  Image page = whitePage(60, 40);
  // Reading needs a reader, so both reading calls fail.
  EXPECT_EQ(e->recognize(page, cfg_).error().message, "no recognition engines");
  EXPECT_EQ(e->recognizeDetailed(page, cfg_).error().message, "no recognition engines");
  // Detection with no detector is not an error and finds no boxes.
  auto boxes = e->detect(page, cfg_);
  ASSERT_TRUE(boxes);
  EXPECT_THAT(*boxes, IsEmpty());
}

// Detectors exist only for ultra and server, readers only for ultra and mobile, so some sizes must
// borrow another size's runner.
TEST_F(EngineTest, ChoosesRunnersBySize) {
  model("det_ultra.onnx", "det_ink.onnx");
  model("det_server.onnx", "det_ink.onnx");
  model("rec_ultra.onnx", "rec_runs.onnx");
  model("rec_mobile.onnx", "rec_runs.onnx");
  auto e = tinyEngine("", "");
  ASSERT_TRUE(e);
  struct Case {
    const char* size;
    const char* det;
    const char* rec;
  };
  // A missing size falls back to another size: mobile borrows the server detector, and server
  // borrows the ultra reader. The lookup is case-sensitive, so "Ultra" is treated as a missing
  // size and falls back as well.
  const std::vector<Case> cases = {
      {"ultra", "ultra", "ultra"},
      {"mobile", "server", "mobile"},
      {"server", "server", "ultra"},  // no "server" reader: the first size that has one
      {"Ultra", "server", "ultra"},   // no case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(runners_.det(c.size), runners_.detBySize().at(c.det).get());
    // Comparing data() pointers shows rec() returns the stored list itself, not a copy.
    EXPECT_EQ(runners_.rec(c.size).data(), runners_.recBySize().at(c.rec).data());
  }
  // A default-constructed registry has no runners: det gives null and rec gives an empty list.
  const RunnerRegistry none;
  EXPECT_EQ(none.det("ultra"), nullptr);
  EXPECT_TRUE(none.rec("ultra").empty());
}

// ---- Fallbacks and failures, with tiny models ----
// The ink detector marks dark pixels; the runs reader reads "A" per run of
// dark columns; the bright reader reads "A" for a bright image only.

// A white page with one black box.
Image inkPage(int64_t w = 300, int64_t h = 200) {
  // The box covers columns 50..150 and rows 40..70, and the page is 300 by 200 unless given.
  Image page = whitePage(w, h);
  fillBlack(page, 50, 40, 150, 70);
  return page;
}

// recognize answers `plain`, recognizeDetailed `detailed` without records.
void expectReadings(const Engine& e, const Image& page, const Config& cfg, const std::string& plain,
                    const std::string& detailed) {
  // value() throws if recognize returns an error, so an error fails the check.
  EXPECT_EQ(e.recognize(page, cfg).value(), plain);
  auto d = e.recognizeDetailed(page, cfg);
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->text, detailed);
  // Without records: when the whole page is read as one piece, the detailed answer carries text
  // but no boxes.
  EXPECT_THAT(d->boxes, IsEmpty());
}

TEST_F(EngineTest, NoDetectorReadsTheWholePage) {
  auto e = tinyEngine("", "rec_runs.onnx");
  ASSERT_TRUE(e);
  // 700 by 700 is above 600 both ways, so the later recognize call tries to unwarp and logs that
  // the model is missing.
  Image page = inkPage(700, 700);
  expectReadings(*e, page, cfg_, "A", "A");
  // detect does not even prepare the page: no unwarping complaint.
  cfg_.useDocUnwarping = cfg_.useDocOrientationClassify = true;
  // With no detector, detect returns empty boxes before any page preparation, which the
  // still-empty log confirms.
  auto boxes = e->detect(page, cfg_);
  ASSERT_TRUE(boxes);
  EXPECT_THAT(*boxes, IsEmpty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(e->recognize(page, cfg_).value(), "A");
  EXPECT_THAT(log(), HasSubstr(" doc unwarp enabled but model not available\n"));
}

TEST_F(EngineTest, FailingDetectorFallsBackOnlyForPlainText) {
  // This detector's output has the wrong shape, so every detection fails.
  auto e = tinyEngine("det_rank1.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  const Image page = inkPage();
  // Only plain recognition falls back to reading the whole page; it logs the detection error.
  EXPECT_EQ(e->recognize(page, cfg_).value(), "A");
  EXPECT_THAT(log(), HasSubstr(" det failed, fallback to rec: det output shape\n"));
  EXPECT_EQ(e->recognizeDetailed(page, cfg_).error().message, "det output shape");
  EXPECT_EQ(e->detect(page, cfg_).error().message, "det output shape");
}

// A detector that finds nothing leads to a whole-page read with no log line, since it did not
// fail.
TEST_F(EngineTest, NoBoxReadsTheWholePage) {
  auto e = tinyEngine("det_blank.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  expectReadings(*e, inkPage(), cfg_, "A", "A");
  EXPECT_EQ(log(), "");
}

// The line limit is 1000: extra lines are dropped after sorting into reading order, and the drop
// is logged.
TEST_F(EngineTest, AtMostAThousandLinesAreRead) {
  auto e = tinyEngine("det_ink.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  // 1005 bars, one line each: the last five, in reading order, are left out.
  Image page = whitePage(60, 16 * 1005 + 20);
  // Each bar covers 7 rows with a 16-row period, so bar k covers rows 10+16k to 16+16k.
  for (int64_t row = 0; row < 1005; ++row) fillBlack(page, 10, 10 + row * 16, 50, 16 + row * 16);
  auto plain = e->recognize(page, cfg_);
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(std::ranges::count(*plain, '\n') + 1, 1000);
  auto detailed = e->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed) << detailed.error().message;
  ASSERT_EQ(detailed->boxes.size(), 1000u);
  // Bar 1000 would start at row 16*1000+10, so the last record comes from an earlier bar: the
  // dropped ones are the lowest.
  EXPECT_LT(detailed->boxes.back().y1, 16 * 1000 + 10);
  const std::string line = " ocr lines over the limit: found=1005 read=1000\n";
  const std::string text = log();
  // Found twice, because recognize and recognizeDetailed each log it.
  const size_t first = text.find(line);
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_NE(text.find(line, first + 1), std::string::npos) << "once for each entry point";
}

TEST_F(EngineTest, EveryLineEmptyFallsBackOnlyForPlainText) {
  // The black box reads empty on its own; the mostly white page reads "A".
  cfg_.detUnclipRatio = 1.0;  // crops hold little but the box
  cfg_.detBoxPad = 0;
  auto e = tinyEngine("det_ink.onnx", "rec_bright.onnx");
  ASSERT_TRUE(e);
  // Plain text falls back to the whole page and reads "A"; the detailed answer stays empty.
  expectReadings(*e, inkPage(), cfg_, "A", "");
}

// This reader returns float64, which the engine rejects; a page where every line fails reads as
// empty, not as an error.
TEST_F(EngineTest, EveryRunnerFailingReadsNothingWithoutError) {
  auto e = tinyEngine("det_ink.onnx", "rec_double.onnx");
  ASSERT_TRUE(e);
  expectReadings(*e, inkPage(), cfg_, "", "");
  EXPECT_THAT(log(), HasSubstr(" rec failed (chinese): unexpected output type\n"));
}

// The detector works but no reader loaded, so every box fails.
TEST_F(EngineTest, WithoutReadersEveryBoxFails) {
  file("rec_mobile.onnx", "not a model");
  auto e = tinyEngine("det_ink.onnx", "");
  ASSERT_TRUE(e);
  Image page = inkPage();
  // A second box adds a second line, to count the logged failures per box.
  fillBlack(page, 50, 140, 150, 170);
  EXPECT_EQ(e->recognize(page, cfg_).error().message, "no recognition engines");
  const std::string once = log();
  size_t lines = 0;
  // Counts every occurrence; the increment moves the search past each match.
  for (size_t p = 0; (p = once.find(" rec line failed: no recognition engines\n", p)) != std::string::npos; ++p) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  // Boxes found: the detailed answer is empty, not an error.
  auto detailed = e->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed);
  EXPECT_EQ(detailed->text, "");
  EXPECT_THAT(detailed->boxes, IsEmpty());
}

TEST_F(EngineTest, LaterRunnerAnswersWhenTheFirstFails) {
  // Adds a latin reader that works next to a chinese reader that fails, giving two runners for
  // mobile.
  model("rec_latin_mobile.onnx", "rec_runs.onnx");
  file("dict_latin.txt", "A\nB\n");
  auto e = tinyEngine("", "rec_double.onnx");
  ASSERT_TRUE(e);
  ASSERT_EQ(runners_.recBySize().at("mobile").size(), 2u);
  const Image page = inkPage();
  // The blanks around the name show it is trimmed; per the comment, French selects both runners,
  // so the working one answers after the first fails.
  cfg_.parseLanguage = " French ";  // wants both
  EXPECT_EQ(e->recognize(page, cfg_).value(), "A");
  EXPECT_THAT(log(), HasSubstr(" rec failed (chinese): unexpected output type\n"));
  log_ = std::make_unique<LogFile>(dir_ / "log2.txt");
  cfg_.parseLanguage = "en";  // the latin runner alone
  EXPECT_EQ(e->recognize(page, cfg_).value(), "A");
}

// ---- Boxes and their frame ----

TEST_F(EngineTest, BoxesAreReportedInTheUploadFrame) {
  // With ratio 1.0 and no padding, the expected boxes below are the ink grown by one pixel,
  // clipped to the page.
  cfg_.detUnclipRatio = 1.0;  // boxes are the ink grown by the one-cell dilation
  cfg_.detBoxPad = 0;
  auto e = tinyEngine("det_ink.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  Image page = whitePage(300, 120);
  // Added first but further right, so ordering cannot depend on the order of painting.
  fillBlack(page, 140, 30, 219, 39);  // right of the next one, on the same line
  fillBlack(page, 40, 30, 99, 39);
  // Touches the left and bottom edges: its box can grow only up and right, giving 0..30 by
  // 79..119.
  fillBlack(page, 0, 80, 29, 119);  // in the bottom-left corner

  auto boxes = e->detect(page, cfg_);
  ASSERT_TRUE(boxes) << boxes.error().message;
  std::vector<std::array<int64_t, 4>> corners;
  for (const DetBox& b : *boxes) corners.push_back({b.x0, b.y0, b.x1, b.y1});
  // The order of detect's boxes is not checked here, so the boxes are sorted before comparison.
  std::sort(corners.begin(), corners.end());
  // Ink 40..99 by 30..39 gives 39..100 by 29..40, one pixel out on each side.
  EXPECT_THAT(corners, ElementsAre(std::array<int64_t, 4>{0, 79, 30, 119},
                                   std::array<int64_t, 4>{39, 29, 100, 40},
                                   std::array<int64_t, 4>{139, 29, 220, 40}));

  auto detailed = e->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed) << detailed.error().message;
  // The two boxes on one row are joined by a space; the corner box starts a new line, and records
  // follow the same reading order.
  EXPECT_EQ(detailed->text, "A A\nA");
  ASSERT_EQ(detailed->boxes.size(), 3u);
  const BoxDetail& left = detailed->boxes[0];
  EXPECT_EQ((std::array<int64_t, 4>{left.x0, left.y0, left.x1, left.y1}),
            (std::array<int64_t, 4>{39, 29, 100, 40}));
  EXPECT_EQ(detailed->boxes[1].x0, 139);
  EXPECT_EQ(detailed->boxes[2].y1, 119);
  for (const BoxDetail& d : detailed->boxes) {
    EXPECT_EQ(d.text, "A");
    ASSERT_EQ(d.chars.size(), 1u);
    EXPECT_EQ(d.chars[0].ch, "A");
    // Without widening the one character spans its line exactly.
    EXPECT_EQ((std::array<int64_t, 4>{d.chars[0].x0, d.chars[0].y0, d.chars[0].x1, d.chars[0].y1}),
              (std::array<int64_t, 4>{d.x0, d.y0, d.x1, d.y1}));
    auto same = std::find_if(boxes->begin(), boxes->end(),
                             [&](const DetBox& b) { return b.x0 == d.x0 && b.y0 == d.y0; });
    ASSERT_NE(same, boxes->end());
    // Matched by top-left corner, each record carries the detector's score and angle for that box
    // unchanged.
    EXPECT_EQ(d.score, same->score);
    EXPECT_EQ(d.angle, same->angle);
  }

  // Widened crops: the line keeps its detection box, its characters spread
  // over the crop widened by 0.3 of the box's height on each side.
  cfg_.detUnclipRatio = 2.0;
  // The ink is 20 rows high; the record keeps the detection box while its characters spread over
  // the widened crop.
  page = whitePage(300, 120);
  fillBlack(page, 100, 50, 199, 69);
  boxes = e->detect(page, cfg_);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 1u);
  const DetBox box = boxes->front();
  detailed = e->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed);
  ASSERT_EQ(detailed->boxes.size(), 1u);
  const BoxDetail& wide = detailed->boxes[0];
  EXPECT_EQ((std::array<int64_t, 4>{wide.x0, wide.y0, wide.x1, wide.y1}),
            (std::array<int64_t, 4>{box.x0, box.y0, box.x1, box.y1}));
  // The share is truncated: a box 22 rows high would give 6.6, so a pad of 6.
  const auto pad = static_cast<int64_t>((box.y1 - box.y0 + 1) * 0.3);
  ASSERT_EQ(wide.chars.size(), 1u);
  EXPECT_EQ(wide.chars[0].x0, box.x0 - pad);
  EXPECT_EQ(wide.chars[0].x1, box.x1 + pad);
}

TEST_F(EngineTest, BoxesFollowTheCorrectedPage) {
  cfg_.detUnclipRatio = 1.0;
  cfg_.detBoxPad = 0;
  // A classifier that reports a half turn for every page.
  cfg_.docOriModel = (root_ / "tiny" / "cls_half_turn.onnx").string();
  auto e = tinyEngine("det_ink.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  ASSERT_TRUE(runners_.docOri());
  Image page = whitePage(300, 200);
  fillBlack(page, 20, 20, 79, 39);
  for (bool turn : {false, true}) {
    SCOPED_TRACE(turn);
    cfg_.useDocOrientationClassify = turn;
    auto boxes = e->detect(page, cfg_);
    ASSERT_TRUE(boxes);
    ASSERT_EQ(boxes->size(), 1u);
    const DetBox& b = boxes->front();
    // Turned by 180 degrees on a 300-by-200 page, the box 19..80 by 19..40 maps x to 299-x and y
    // to 199-y, giving 219..280 by 159..180.
    EXPECT_EQ((std::array<int64_t, 4>{b.x0, b.y0, b.x1, b.y1}),
              turn ? (std::array<int64_t, 4>{219, 159, 280, 180})
                   : (std::array<int64_t, 4>{19, 19, 80, 40}));
  }
}

// The unwarp model returns its own 488-by-488 page, and boxes are reported in that frame.
TEST_F(EngineTest, UnwarpsOnlyPagesAbove600BothWays) {
  cfg_.detUnclipRatio = 1.0;
  cfg_.detBoxPad = 0;
  cfg_.docUnwarpModel = (root_ / "tiny" / "unwarp_same.onnx").string();
  cfg_.useDocUnwarping = true;
  auto e = tinyEngine("det_ink.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  ASSERT_TRUE(runners_.unwarp());
  // The model's page is 488 x 488: boxes come in that frame.
  Image big = whitePage(976, 732);
  // x scales by 488/976 = 0.5 and y by 488/732 = 2/3: ink 200..399 by 300..399 becomes about
  // 100..200 by 200..266.
  fillBlack(big, 200, 300, 399, 399);
  auto boxes = e->detect(big, cfg_);
  ASSERT_TRUE(boxes);
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_NEAR(boxes->front().x0, 100, 2);
  EXPECT_NEAR(boxes->front().x1, 200, 2);
  EXPECT_NEAR(boxes->front().y0, 200, 2);
  EXPECT_NEAR(boxes->front().y1, 266, 2);
  // Pages at 600 on one side are not unwarped, so the ink at x=200 keeps its one-pixel grown box
  // starting at 199.
  for (auto [w, h] : {std::pair{600, 2000}, {2000, 600}}) {
    Image page = whitePage(w, h);
    fillBlack(page, 200, 300, 399, 399);
    boxes = e->detect(page, cfg_);
    ASSERT_TRUE(boxes);
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ(boxes->front().x0, 199) << w;
  }
  EXPECT_EQ(log(), "");
}

TEST_F(EngineTest, FailingOptionalStepsAreLoggedAndSkipped) {
  // A reader's float64 answer is no classifier answer.
  cfg_.docOriModel = cfg_.textlineOriModel = cfg_.docUnwarpModel =
      (root_ / "tiny" / "rec_double.onnx").string();
  cfg_.useDocOrientationClassify = cfg_.useTextlineOrientation = cfg_.useDocUnwarping = true;
  auto e = tinyEngine("det_ink.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  ASSERT_TRUE(runners_.docOri() && runners_.textlineOri() && runners_.unwarp());
  EXPECT_EQ(e->recognize(inkPage(), cfg_).value(), "A");
  EXPECT_EQ(e->recognizeDetailed(inkPage(), cfg_).value().text, "A");
  // A 700-by-700 page so that unwarping is tried as well; each optional step logs its failure and
  // reading carries on.
  EXPECT_EQ(e->recognize(inkPage(700, 700), cfg_).value(), "A");
  EXPECT_THAT(log(), HasSubstr(" doc orientation failed: unexpected cls output type\n"));
  EXPECT_THAT(log(), HasSubstr(" textline orientation failed: unexpected cls output type\n"));
  EXPECT_THAT(log(), HasSubstr(" doc unwarp failed: unexpected unwarp output type\n"));
}

// Two columns on eight rows: the text must keep the reading order whatever the worker count.
TEST_F(EngineTest, WorkerCountDoesNotChangeTheText) {
  auto e = tinyEngine("det_ink.onnx", "rec_runs.onnx");
  ASSERT_TRUE(e);
  Image page = whitePage(500, 400);
  std::string want;
  for (int row = 0; row < 8; ++row) {
    fillBlack(page, 30, 20 + row * 45, 90, 40 + row * 45);
    fillBlack(page, 350, 20 + row * 45, 410, 40 + row * 45);
    want += row ? "\nA A" : "A A";
  }
  // Zero and negative counts are accepted and read the same as positive ones.
  for (int64_t threads : {-3, 0, 1, 3, 40}) {
    cfg_.threads = threads;
    EXPECT_EQ(e->recognize(page, cfg_).value(), want) << threads;
  }
}

// The threads of this process.
int64_t threadCount() {
  // Each entry of /proc/self/task is one thread of the process, so this works on Linux only.
  return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
}

TEST_F(EngineTest, EverySessionRunsOnOnePoolOfThreads) {
  // Five sessions with five threads each would add far more threads than one shared pool of five.
  cfg_.threads = 5;
  // Counted before loading, so only threads started by the load count.
  const int64_t before = threadCount();
  // A detector, two readers and both orientation classifiers: five sessions.
  file("dict.txt", "A\nB\n");
  file("dict_latin.txt", "A\nB\n");
  model("det_mobile.onnx", "det_ink.onnx");
  model("rec_mobile.onnx", "rec_runs.onnx");
  model("rec_latin_mobile.onnx", "rec_runs.onnx");
  cfg_.docOriModel = cfg_.textlineOriModel = (root_ / "tiny" / "cls_half_turn.onnx").string();
  auto r = RunnerRegistry::load(cfg_, log_->logger);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->rec(cfg_.modelSize).size(), 2u) << log();
  // The log is printed on failure to show which runner failed to load.
  ASSERT_TRUE(r->docOri() && r->textlineOri()) << log();
  // The caller of a run is one of its Threads: the pool adds the others, once.
  EXPECT_EQ(threadCount() - before, cfg_.threads - 1);
}

TEST_F(EngineTest, AnExceptionInAWorkerFailsTheCallAndNothingElse) {
  // Preparing a line for this reader throws std::length_error in the worker.
  auto e = tinyEngine("det_ink.onnx", "rec_too_wide.onnx");
  ASSERT_TRUE(e);
  Image page = whitePage(500, 400);
  for (int row = 0; row < 6; ++row) fillBlack(page, 30, 20 + row * 45, 90, 40 + row * 45);
  // Fewer workers than lines, as many, more: each call ends, every time.
  for (int64_t threads : {1, 6, 8, 1}) {
    cfg_.threads = threads;
    auto text = e->recognize(page, cfg_);
    ASSERT_FALSE(text) << threads;
    // The error carries the exception's message behind the prefix; the repeated count of 1 shows
    // the engine still works after a failed call.
    EXPECT_EQ(text.error().message, "recognition worker: vector::reserve") << threads;
  }
}

// ---- Real models on rendered pages ----

class RealEngineTest : public EngineTest {
 protected:
  // Builds the engine from the real models once per test; an ASSERT failure here stops the test
  // before its body runs.
  void SetUp() override {
    EngineTest::SetUp();
    // Overrides the per-test model directory from EngineTest::SetUp.
    cfg_.modelDir = GLYPHD_MODELS_DIR;
    cfg_.textlineOriModel = std::string(GLYPHD_MODELS_DIR) + "/textline_ori.onnx";
    auto e = newEngine(cfg_, log_->logger);
    ASSERT_TRUE(e) << e.error().message;
    engine_ = std::move(*e);
  }

  // How `sheet` draws rows of text: baselines `step` pixels apart, a row's
  // cells starting at `columns`, then ImageMagick's `finish` operations
  // (noise, blur, a turn, ...).
  struct Sheet {
    // Default drawing: 28-point text, baselines 50 apart, one column at x=30, black on white.
    std::string font = kTextFont;
    int size = 28, step = 50, width = 900;
    std::vector<int> columns = {30};
    std::string paper = "xc:white", ink = "black";
    std::vector<std::string> finish = {};
  };
  static Image sheet(const std::vector<std::vector<std::string>>& rows, const Sheet& s) {
    // The first baseline sits 32 pixels below the font size, so tall glyphs fit on the page.
    const int top = s.size + 32;
    // The page height leaves one step below the last baseline: top + step * rows.
    std::vector<std::string> args = {
        "-size", std::to_string(s.width) + "x" + std::to_string(top + s.step * rows.size()),
        s.paper, "-font", s.font, "-pointsize", std::to_string(s.size), "-fill", s.ink};
    // Row i's baseline is at top + step * i; cell c starts at columns[c].
    for (size_t i = 0; i < rows.size(); ++i) {
      for (size_t c = 0; c < rows[i].size(); ++c) {
        args.insert(args.end(), {"-annotate",
                                 "+" + std::to_string(s.columns[c]) + "+" +
                                     std::to_string(top + s.step * static_cast<int>(i)),
                                 rows[i][c]});
      }
    }
    // Appended after the text, so noise, blur and rotation apply to the drawn page.
    args.insert(args.end(), s.finish.begin(), s.finish.end());
    return convertImage(args);
  }

  // Turns lines into rows of one cell each.
  static std::vector<std::vector<std::string>> oneColumn(const std::vector<std::string>& lines) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& l : lines) rows.push_back({l});
    return rows;
  }

  // A white page with one line of `text` per entry, 50 pixels apart.
  static Image paragraph(const std::vector<std::string>& lines, const std::string& font,
                         int width = 900) {
    // At 28 points the first baseline is at 60 and the next ones follow 50 apart, which
    // DetailedLinesEncloseTheirInkInTheUploadFrame relies on.
    return sheet(oneColumn(lines), {.font = font, .width = width});
  }

  std::unique_ptr<Engine> engine_;
};

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  // Newlines between lines only, none trailing, matching the engine's plain output.
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// Four sentences with many different letters, drawn one per line.
const std::vector<std::string> kEnglish = {
    "The quick brown fox jumps over the lazy dog",
    "Pack my box with five dozen liquor jugs",
    "Sphinx of black quartz judge my vow",
    "How vexingly quick daft zebras jump",
};

// The plain reading must equal the lines joined by newlines, character for character.
TEST_F(RealEngineTest, ReadsAnEnglishParagraphLineByLine) {
  Image page = paragraph(kEnglish, kTextFont);
  EXPECT_EQ(engine_->recognize(page, cfg_).value(), joinLines(kEnglish));
}

// The same as the English case with a CJK font, read by the real chinese reader.
TEST_F(RealEngineTest, ReadsAChineseParagraphLineByLine) {
  const std::vector<std::string> lines = {"今天天气很好", "我们一起去公园散步", "晚上回家吃饭"};
  Image page = paragraph(lines, kChineseFont);
  EXPECT_EQ(engine_->recognize(page, cfg_).value(), joinLines(lines));
}

// Grown around their ink, the boxes of lines set close together overlap;
// each line must still be read on its own.
TEST_F(RealEngineTest, ReadsCloselySetLinesOneByOne) {
  const std::vector<std::string> latin = {"The quick brown fox jumps over the lazy dog",
                                          "Pack my box with five dozen liquor jugs",
                                          "Sphinx of black quartz judge my vow"};
  const std::vector<std::string> chinese = {"今天天气很好", "我们一起去公园散步", "晚上回家吃饭"};
  // From the top of the tallest glyph to the bottom of the lowest, DejaVu
  // Sans at 24 points is 24 pixels high and Noto Sans CJK at 28 points 30:
  // baselines 1.0 to 2.0 times that height apart.
  for (int step : {24, 31, 48}) {
    SCOPED_TRACE("latin, step " + std::to_string(step));
    Image page = sheet(oneColumn(latin), {.size = 24, .step = step, .width = 620});
    EXPECT_EQ(engine_->recognize(page, cfg_).value(), joinLines(latin));
  }
  for (int step : {30, 45}) {
    SCOPED_TRACE("chinese, step " + std::to_string(step));
    Image page =
        sheet(oneColumn(chinese), {.font = kChineseFont, .size = 28, .step = step, .width = 320});
    EXPECT_EQ(engine_->recognize(page, cfg_).value(), joinLines(chinese));
  }
}

// Runs of blanks as one: the reading of a row keeps the gap between the
// table's columns.
std::string oneBlank(std::string text) {
  auto twice = [](char a, char b) { return a == ' ' && b == ' '; };
  // std::unique drops a space that follows a space, collapsing each run to one blank.
  text.erase(std::unique(text.begin(), text.end(), twice), text.end());
  return text;
}

TEST_F(RealEngineTest, ReadsATwoColumnTableRowByRow) {
  // Options as a manual prints them, rows 22 pixels apart: 1.15 times the
  // text height.
  Image page = sheet({{"--check", "checks the syntax only"},
                      {"--output=FILE", "writes to this file"},
                      {"--quiet", "prints nothing but errors"}},
                     {.size = 20, .step = 22, .width = 560, .columns = {20, 220}});
  // The two cells of a row join into one line, and the rows stay apart even with little spacing.
  EXPECT_EQ(oneBlank(engine_->recognize(page, cfg_).value()),
            "--check checks the syntax only\n--output=FILE writes to this file\n"
            "--quiet prints nothing but errors");
}

// A manual's page at 150 dpi: the running header at the left margin and the
// page number at the right margin, 3 pixels higher; below, a row of the
// option table whose description sits 2 pixels higher. Each row is read
// from left to right, in the text and in the line records alike.
TEST_F(RealEngineTest, ReadsEachRowFromLeftToRight) {
  // A 150 dpi page is 1275 pixels wide; the pieces of one row sit at baselines a few pixels apart.
  const Image page = convertImage(
      {"-size", "1275x200", "xc:white", "-font", kTextFont, "-fill", "black",   //
       "-pointsize", "22", "-annotate", "+149+60", "Example Corp  www.example.com",  //
       "-pointsize", "24", "-annotate", "+1115+57", "17",                        //
       "-pointsize", "22", "-annotate", "+149+140", "-C, --check",               //
       "-annotate", "+400+138", "checks the syntax only"});
  // The header's two pieces and the row's two pieces each join into one line, with the left piece
  // first.
  const std::string want = "Example Corp www.example.com 17\n-C, --check checks the syntax only";
  EXPECT_EQ(oneBlank(engine_->recognize(page, cfg_).value()), want);
  auto detailed = engine_->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed) << detailed.error().message;
  EXPECT_EQ(oneBlank(detailed->text), want);
  std::vector<std::string> records;
  for (const BoxDetail& d : detailed->boxes) records.push_back(oneBlank(d.text));
  // The records are in the same left-to-right order as the text.
  EXPECT_THAT(records, ElementsAre("Example Corp www.example.com", "17", "-C, --check",
                                   "checks the syntax only"));
}

TEST_F(RealEngineTest, ReadsAPhotographedPageLineByLine) {
  // Grey paper lit from one side, grey ink, noise, a little blur and a turn
  // by one degree, like a book page taken with a phone.
  const std::vector<std::string> lines = {
      "Pack my box with five dozen liquor jugs", "The jury judged sixty happy puppies",
      "Sphinx of black quartz, judge my vow", "Bright vixens jump; dozy fowl quack"};
  // A fixed seed makes the noise, and so the expected text, the same on every run.
  Image page = sheet(oneColumn(lines),
                     {.font = "DejaVu-Serif",
                      .size = 20,
                      .step = 30,
                      .width = 560,
                      .columns = {20},
                      .paper = "gradient:#dcdad4-#8a8884",
                      .ink = "#383838",
                      .finish = {"-seed", "1", "-attenuate", "0.3", "+noise", "Gaussian", "-blur",
                                 "0x0.5", "-background", "#8a8884", "-rotate", "1"}});
  EXPECT_EQ(engine_->recognize(page, cfg_).value(), joinLines(lines));
}

// Both turning directions must come back as the original two lines.
TEST_F(RealEngineTest, ReadsAPageTurnedByThreeDegrees) {
  for (const char* degrees : {"3", "-3"}) {
    SCOPED_TRACE(degrees);
    const Image turned = convertImage(
        {"-size", "500x220", "xc:white", "-font", kTextFont, "-pointsize", "28", "-fill", "black",
         "-annotate", "+30+60", "Sphinx of black quartz", "-annotate", "+30+130", "judge my vow",
         "-background", "white", "-rotate", degrees});
    EXPECT_EQ(engine_->recognize(turned, cfg_).value(), "Sphinx of black quartz\njudge my vow");
  }
}

TEST_F(RealEngineTest, TurnsAnUpsideDownLineBackWithTextLineOrientation) {
  const Image upsideDown =
      convertImage({"-size", "400x80", "xc:white", "-font", kTextFont, "-pointsize", "28", "-fill",
                   "black", "-annotate", "+30+50", "Hello world", "-rotate", "180"});
  // Without the classifier, the upside-down line does not read correctly; the same call with it
  // switched on does.
  EXPECT_NE(engine_->recognize(upsideDown, cfg_).value(), "Hello world");
  cfg_.useTextlineOrientation = true;
  EXPECT_EQ(engine_->recognize(upsideDown, cfg_).value(), "Hello world");
  auto detailed = engine_->recognizeDetailed(upsideDown, cfg_);
  ASSERT_TRUE(detailed);
  EXPECT_EQ(detailed->text, "Hello world");
}

// With nothing on the page, every entry point gives an empty answer and none reports an error.
TEST_F(RealEngineTest, BlankPageReadsAsNothing) {
  Image page = whitePage(600, 400);
  EXPECT_EQ(engine_->recognize(page, cfg_).value(), "");
  auto detailed = engine_->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed);
  EXPECT_EQ(detailed->text, "");
  EXPECT_THAT(detailed->boxes, IsEmpty());
  EXPECT_THAT(engine_->detect(page, cfg_).value(), IsEmpty());
}

// The smallest rectangle holding every dark pixel of rows [y0, y1).
std::array<int64_t, 4> inkBounds(const Image& img, int64_t y0, int64_t y1) {
  // Starts inverted (x1 and y1 at -1), so a band with no dark pixel returns that inverted
  // rectangle.
  std::array<int64_t, 4> r = {img.width, img.height, -1, -1};
  for (int64_t y = y0; y < y1; ++y) {
    for (int64_t x = 0; x < img.width; ++x) {
      // Only the red channel is checked, which is enough on black-and-white pages.
      if (img.at(x, y)[0] < 128) {
        r = {std::min(r[0], x), std::min(r[1], y), std::max(r[2], x), std::max(r[3], y)};
      }
    }
  }
  return r;
}

size_t codePoints(const std::string& s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    // Counts each byte that is not a 10xxxxxx continuation byte, so each UTF-8 character counts
    // once.
    return (static_cast<uint8_t>(c) & 0xC0) != 0x80;
  }));
}

TEST_F(RealEngineTest, DetailedLinesEncloseTheirInkInTheUploadFrame) {
  Image page = paragraph(kEnglish, kTextFont);
  auto detailed = engine_->recognizeDetailed(page, cfg_);
  ASSERT_TRUE(detailed) << detailed.error().message;
  EXPECT_EQ(detailed->text, joinLines(kEnglish));
  ASSERT_EQ(detailed->boxes.size(), kEnglish.size());
  for (size_t i = 0; i < kEnglish.size(); ++i) {
    SCOPED_TRACE(i);
    const BoxDetail& d = detailed->boxes[i];
    EXPECT_EQ(d.text, kEnglish[i]);
    // The line's ink lies in the band of rows around its baseline.
    const int64_t baseline = 60 + 50 * static_cast<int64_t>(i);
    std::array<int64_t, 4> ink = inkBounds(page, baseline - 35, baseline + 12);
    EXPECT_LE(d.x0, ink[0]);
    EXPECT_LE(d.y0, ink[1]);
    EXPECT_GE(d.x1, ink[2]);
    EXPECT_GE(d.y1, ink[3]);
    // Within 15 pixels of the ink sideways, so a box covering the whole width would fail.
    EXPECT_GE(d.x0, ink[0] - 15);  // and hugs it
    EXPECT_LE(d.x1, ink[2] + 15);
    EXPECT_LT(d.x1, page.width);
    EXPECT_GT(d.score, 0.0);

    // One character box per code point of the text that was read.
    ASSERT_EQ(d.chars.size(), codePoints(d.text));
    for (size_t c = 0; c < d.chars.size(); ++c) {
      const CharBox& ch = d.chars[c];
      EXPECT_GE(ch.x0, d.x0);
      EXPECT_LE(ch.x1, d.x1);
      EXPECT_EQ(ch.y0, d.y0);
      EXPECT_EQ(ch.y1, d.y1);
      EXPECT_LE(ch.x0, ch.x1);
      if (c > 0) {
        // Character boxes stay inside their line, share its rows and never move left.
        EXPECT_GE(ch.x0, d.chars[c - 1].x0);
      }
    }
  }
  // The plain reading gives the same text.
  EXPECT_EQ(engine_->recognize(page, cfg_).value(), detailed->text);
}

}  // namespace
}  // namespace glyphd
