// Where the time of one detection pass over a 1600-pixel page and of one
// recognition of a 1500 x 40 line goes: tensor preparation, the model run,
// and post-processing or CTC decoding. Real models from GLYPHD_MODELS_DIR.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "det.h"
#include "preprocess.h"
#include "rec.h"
#include "utils.h"

namespace glyphd {
namespace {

std::shared_ptr<OrtRuntime> runtime() {
  // The runtime is made on the first call only; later calls repeat the check and hand out another
  // shared pointer.
  static auto rt = initOrt(GLYPHD_ORT_LIBRARY);
  if (!rt) {
    fprintf(stderr, "%s\n", rt.error().message.c_str());
    std::exit(1);
  }
  return *rt;
}

// GLYPHD_MODELS_DIR "/" joins adjacent string literals, so the macro has to expand to a literal.
std::string model(const char* file) { return std::string(GLYPHD_MODELS_DIR "/") + file; }

// What ImageMagick draws for `args`, read back as an opaque RGBA image.
Image draw(const std::string& args) {
  // With -alpha off and -depth 8, convert writes a binary P6 PPM to the pipe, three bytes per
  // pixel.
  FILE* p = popen(("convert " + args + " -alpha off -depth 8 ppm:-").c_str(), "r");
  int64_t w = 0, h = 0, maxval = 0;
  // After the header, fgetc takes the single whitespace byte before the pixel data; a failed open
  // or an unreadable header ends the process.
  if (p == nullptr || fscanf(p, "P6 %ld %ld %ld", &w, &h, &maxval) != 3 || fgetc(p) == EOF) {
    fprintf(stderr, "convert failed\n");
    std::exit(1);
  }
  Image img(w, h);
  // A short read stops the copy and leaves the rest of the image as its constructor made it.
  for (int64_t i = 0; i < w * h; ++i) {
    uint8_t rgb[3];
    if (fread(rgb, 1, 3, p) != 3) break;
    uint8_t* px = img.pix.data() + 4 * i;
    // Each pixel is widened to RGBA with alpha 255.
    px[0] = rgb[0], px[1] = rgb[1], px[2] = rgb[2], px[3] = 255;
  }
  pclose(p);
  return img;
}

// A 1200 x 1600 page of 40 lines of text.
const Image& page() {
  static const Image img = [] {
    std::string args = "-size 1200x1600 xc:white -font DejaVu-Sans -pointsize 22";
    // Baselines start at 50 and step by 38, so the 40th line sits at 1532, inside the 1600-pixel
    // height.
    for (int i = 0; i < 40; ++i) {
      args += " -annotate +60+" + std::to_string(50 + 38 * i) +
              " 'Line " + std::to_string(i) + " of a page that detection has to find quickly'";
    }
    return draw(args);
  }();
  return img;
}

// One line of text scaled to 1500 x 40.
const Image& line() {
  // The ! in -resize forces exactly 1500 x 40, whatever the label's own aspect ratio.
  static const Image img = draw(
      "-background white -fill black -font DejaVu-Sans -pointsize 30 "
      "'label:A long line of text for the recognition benchmark, read at its own width 0123456789' "
      "-resize 1500x40!");
  return img;
}

// The runners, each run once: a session's first run is far slower.
const DetEngine& det() {
  static auto e = [] {
    // The runner is built and run once on the page before any benchmark times it; failing either
    // step ends the process.
    auto d = newDetEngine(runtime(), ModelSource{model("det_mobile.onnx"), nullptr}, 1);
    if (!d || !(*d)->detect(page(), detParams(Config{}))) std::exit(1);
    return *d;
  }();
  return *e;
}

const RecEngine& rec() {
  static auto e = [] {
    auto r = newRecEngine(runtime(), ModelSource{model("rec_mobile.onnx"), nullptr},
                          *readFile(model("dict.txt")).bytes, 48, "chinese", 1);
    // Likewise one recognition of the line warms the recognizer, whose dictionary is read from
    // dict.txt next to the models.
    if (!r || !r->recognize(line())) std::exit(1);
    return *r;
  }();
  return e;
}

void BM_DetPrepare(benchmark::State& state) {
  det();  // made and warmed outside the timing
  for (auto _ : state) {
    auto in = prepareDetInput(page(), det().inputWidth, det().inputHeight, detParams(Config{}).limit);
    benchmark::DoNotOptimize(in);
  }
}

void BM_DetRun(benchmark::State& state) {
  // The input is prepared once, so the loop times the session's run alone.
  auto in = prepareDetInput(page(), det().inputWidth, det().inputHeight, detParams(Config{}).limit);
  for (auto _ : state) {
    auto out = det().session.run(in->data, in->padH, in->padW, {"empty", "type"});
    benchmark::DoNotOptimize(out);
  }
}

void BM_DetPostprocess(benchmark::State& state) {
  auto in = prepareDetInput(page(), det().inputWidth, det().inputHeight, detParams(Config{}).limit);
  auto out = det().session.run(in->data, in->padH, in->padW, {"empty", "type"});
  auto map = flattenDetOutput(out->shape());
  // sx and sy scale map cells to padded input pixels; a map as large as the padded input gives 1.
  const double sx = double(in->padW) / double(map->w), sy = double(in->padH) / double(map->h);
  size_t boxes = 0;
  for (auto _ : state) {
    // The clip rectangle is the whole 1200 x 1600 page.
    auto b = postprocessDet({out->values(), map->h, map->w},
                            {in->ratioW, in->ratioH, in->newW, in->newH, sx, sy, {0, 0, page().width, page().height}},
                            detParams(Config{}));
    boxes = b.size();
  }
  // The box count from the last pass shows what the post-processing found.
  state.counters["boxes"] = static_cast<double>(boxes);
}

// Preparation, run and post-processing together, to compare with the sum of the three separate
// timings.
void BM_DetDetect(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(det().detect(page(), detParams(Config{})));
}

void BM_RecPrepare(benchmark::State& state) {
  rec();
  for (auto _ : state) {
    benchmark::DoNotOptimize(prepareRecInput(line(), rec().inputHeight, rec().inputWidth));
  }
}

void BM_RecRun(benchmark::State& state) {
  // Prepared once at the model's own input height and width.
  auto in = prepareRecInput(line(), rec().inputHeight, rec().inputWidth);
  for (auto _ : state) {
    auto out = rec().session.run(in->data, rec().inputHeight, in->padW, {"empty", "type"});
    benchmark::DoNotOptimize(out);
  }
}

void BM_RecDecode(benchmark::State& state) {
  auto in = prepareRecInput(line(), rec().inputHeight, rec().inputWidth);
  auto out = rec().session.run(in->data, rec().inputHeight, in->padW, {"empty", "type"});
  for (auto _ : state) {
    // Only the CTC decoding of one fixed output against the dictionary's keys is timed.
    benchmark::DoNotOptimize(decodeCtc(out->values(), out->shape(), rec().keys));
  }
}

// The recognizer's whole path for one line, to compare with its three parts above.
void BM_RecRecognize(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rec().recognize(line()));
}

BENCHMARK(BM_DetPrepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetPostprocess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetDetect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecPrepare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecRecognize)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace glyphd

BENCHMARK_MAIN();
