// Decoding and tensor preparation on a scanned page and a text line.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../ocr/cmd/glyphd/tests/support/reference_resize.h"
#include "det.h"
#include "preprocess.h"

namespace glyphd {
namespace {

using Bytes = std::vector<uint8_t>;

// A white 2480 x 3508 page (A4 at 300 dpi) with lines of dark glyph-like
// marks, so that the encoders meet text rather than noise.
Image makePage() {
  // Image keeps four bytes per pixel, as the PPM writer below shows, so filling all bytes with 255
  // makes every pixel white and opaque.
  Image page(2480, 3508);
  std::fill(page.pix.begin(), page.pix.end(), 255);
  std::mt19937 rng(1);
  // A fixed seed gives the same page every run; ink picks gray levels 10 to 80, chance gives each
  // mark 35 in 100 odds, and words run 2 to 9 letters.
  std::uniform_int_distribution<int> ink(10, 80), chance(0, 99), wordLen(2, 9);
  // Rows start every 64 pixels from 200 while top + 40 < 3300, which gives 48 rows, the last at
  // 3208.
  for (int64_t top = 200; top + 40 < 3300; top += 64)
    for (int64_t x = 200; x + 200 < 2480;) {
      const int64_t letters = wordLen(rng);
      // Each letter is a 22-pixel cell: marks fall in columns 2 to 18 over 34 rows, and each sets
      // the three colour bytes of one pixel, leaving alpha.
      for (int64_t l = 0; l < letters; ++l, x += 22)
        for (int64_t y = top; y < top + 34; ++y)
          for (int64_t dx = 2; dx < 19; ++dx)
            if (chance(rng) < 35) std::fill_n(page.at(x + dx, y), 3, static_cast<uint8_t>(ink(rng)));
      // Leaves 26 more pixels after each word.
      x += 26;
    }
  return page;
}

// The page encoded by ImageMagick, once per process.
struct Files {
  // Members initialise before the constructor body runs, so the page already exists when it is
  // written out.
  Image page = makePage();
  Bytes png, jpeg;

  Files() {
    char dir[] = "/tmp/glyphd-bench-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    const std::string base = dir;
    {
      std::ofstream ppm(base + "/page.ppm", std::ios::binary);
      ppm << "P6\n" << page.width << " " << page.height << "\n255\n";
      // Writes the first three bytes of each four-byte pixel, dropping alpha, as P6 expects.
      for (size_t i = 0; i < page.pix.size(); i += 4) ppm.write(reinterpret_cast<const char*>(&page.pix[i]), 3);
    }
    const std::string cmd = "convert '" + base + "/page.ppm' '" + base + "/page.png' && convert '" + base +
                            "/page.ppm' -quality 90 '" + base + "/page.jpg'";
    if (std::system(cmd.c_str()) != 0) std::abort();
    png = read(base + "/page.png");
    jpeg = read(base + "/page.jpg");
    std::filesystem::remove_all(base);
  }

  static Bytes read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), {});
  }
};

const Files& files() {
  // Built on first use, so rendering and encoding happen before the timing loop of whichever
  // benchmark asks first.
  static const Files f;
  return f;
}

// A 1500 x 40 line cut from the page.
Image line() { return cropImage(files().page, 200, 197, 1700, 237); }

void BM_DecodePng(benchmark::State& state) {
  const Bytes& data = files().png;
  for (auto _ : state) benchmark::DoNotOptimize(decodeImage(data));
  // The label shows the encoded size, rounded down to whole KiB.
  state.SetLabel(std::to_string(data.size() / 1024) + " KiB");
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);

void BM_DecodeJpeg(benchmark::State& state) {
  const Bytes& data = files().jpeg;
  for (auto _ : state) benchmark::DoNotOptimize(decodeImage(data));
  state.SetLabel(std::to_string(data.size() / 1024) + " KiB");
}
BENCHMARK(BM_DecodeJpeg)->Unit(benchmark::kMillisecond);

void BM_PrepareDetInput(benchmark::State& state) {
  const Image& page = files().page;
  const DetLimit limit = detParams(Config{}).limit;  // "min", 1600
  // Passes 0 for both input sizes, where runners_bench passes the detection session's inputWidth
  // and inputHeight.
  for (auto _ : state) benchmark::DoNotOptimize(prepareDetInput(page, 0, 0, limit));
}
BENCHMARK(BM_PrepareDetInput)->Unit(benchmark::kMillisecond);

void BM_PrepareRecInput(benchmark::State& state) {
  const Image l = line();
  for (auto _ : state) benchmark::DoNotOptimize(prepareRecInput(l, 48, state.range(0)));
}
BENCHMARK(BM_PrepareRecInput)->Arg(0)->Arg(320)->Unit(benchmark::kMicrosecond);

void BM_RotateBilinear(benchmark::State& state) {
  const Image l = line();
  for (auto _ : state) benchmark::DoNotOptimize(rotateBilinear(l, 0.05));
}
BENCHMARK(BM_RotateBilinear)->Unit(benchmark::kMicrosecond);

// ---- Resize against the per-pixel formula ------------------------------------

// Arguments: 0 the page to the detection size, 1 the line to height 48.
void resizeCase(benchmark::State& state, Image (*resize)(const Image&, int64_t, int64_t)) {
  const bool page = state.range(0) == 0;
  const Image src = page ? files().page : line();
  // The page target keeps the A4 aspect: 3508 * 1600 / 2480 = 2263.2, so 2263; the line is scaled
  // by 1.2 both ways, 40 to 48 and 1500 to 1800.
  const int64_t w = page ? 1600 : 1800, h = page ? 2263 : 48;
  for (auto _ : state) benchmark::DoNotOptimize(resize(src, w, h));
  state.SetLabel(page ? "page 2480x3508 -> 1600x2263" : "line 1500x40 -> 1800x48");
}
void BM_ResizeFast(benchmark::State& state) { resizeCase(state, resizeBilinear); }
// The same two cases with referenceResize, so the fast resize is set against the per-pixel formula
// on identical inputs.
void BM_ResizeReference(benchmark::State& state) { resizeCase(state, referenceResize); }
BENCHMARK(BM_ResizeFast)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResizeReference)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace glyphd

BENCHMARK_MAIN();
