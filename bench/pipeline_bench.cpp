// In-process recognition of the end-to-end benchmark's images, the yardstick
// its HTTP latencies are divided by: the same engine the daemon builds (real
// models, settings from the environment, so OCR_THREADS applies), the same
// calls its handler makes, without HTTP, upload parsing, decoding or JSON.
//
// The images come from GLYPHD_BENCH_IMAGES="name=path,name=path" (bench/e2e.py
// renders them). Each is decoded once; "Recognize/<name>" times the plain
// answer and "RecognizeDetailed/<name>" the answer with boxes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "allocator.h"
#include "config.h"
#include "engine.h"
#include "image_decode.h"

namespace glyphd {
namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "pipeline_bench: %s\n", what.c_str());
  std::exit(1);
}

struct NamedImage {
  std::string name;
  Image image;
};

std::vector<NamedImage> loadImages(const char* list) {
  if (!list || !*list) die("set GLYPHD_BENCH_IMAGES=name=path,name=path");
  std::vector<NamedImage> out;
  std::string rest = list;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? "" : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos || eq == 0) die("not name=path: " + item);
    const std::string path = item.substr(eq + 1);
    std::ifstream in(path, std::ios::binary);
    if (!in) die("cannot read " + path);
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    auto decoded = decodeImage(bytes);
    if (!decoded) die(path + ": " + decoded.error().message);
    out.push_back({item.substr(0, eq), std::move(decoded->image)});
  }
  return out;
}

struct Pipeline {
  Logger logger;
  Config cfg;
  std::unique_ptr<Engine> ocr;
};

Pipeline& pipeline() {
  static Pipeline* p = [] {
    setenv("ORT_DLL_PATH", GLYPHD_ORT_LIBRARY, 1);
    setenv("OCR_MODEL_DIR", GLYPHD_MODELS_DIR, 1);
    auto* made = new Pipeline;
    made->cfg = loadConfig();
    auto e = newEngine(made->cfg, made->logger);
    if (!e) die("engine: " + e.error().message);
    made->ocr = std::move(*e);
    return made;
  }();
  return *p;
}

void recognize(benchmark::State& state, const Image* img) {
  Pipeline& p = pipeline();
  for (auto _ : state) {
    auto text = p.ocr->recognize(*img, p.cfg);
    if (!text) return state.SkipWithError(text.error().message.c_str());
    benchmark::DoNotOptimize(text->data());
  }
}

void recognizeDetailed(benchmark::State& state, const Image* img) {
  Pipeline& p = pipeline();
  for (auto _ : state) {
    auto detailed = p.ocr->recognizeDetailed(*img, p.cfg);
    if (!detailed) return state.SkipWithError(detailed.error().message.c_str());
    benchmark::DoNotOptimize(detailed->boxes.data());
  }
}

}  // namespace
}  // namespace glyphd

int main(int argc, char** argv) {
  glyphd::setAllocatorPolicy();  // as the daemon does
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Kept for the whole run: the benchmarks hold pointers into it.
  static const auto images = glyphd::loadImages(std::getenv("GLYPHD_BENCH_IMAGES"));
  for (const auto& [name, image] : images) {
    benchmark::RegisterBenchmark(("Recognize/" + name).c_str(), glyphd::recognize, &image)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.5)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("RecognizeDetailed/" + name).c_str(), glyphd::recognizeDetailed, &image)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.5)
        ->UseRealTime();
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}
