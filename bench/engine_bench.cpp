// Whole-page recognition with the real models on a rendered A4 page at
// 150 dpi (40 lines of text), for Threads 1, 2 and 4.
//
// Besides the wall time per page it reports "outside_run": the share of wall
// time during which no ONNX Runtime Run call was in progress (page
// preparation, crops, straightening, decoding, grouping, thread hand-over).
// Run is timed by swapping the runtime's own function table entry for a
// timing wrapper, so nothing in the daemon knows about the measurement.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <onnxruntime_c_api.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "engine.h"
#include "preprocess.h"
#include "utils.h"

namespace glyphd {
namespace {

using Clock = std::chrono::steady_clock;

// The union of all Run intervals, across threads.
struct RunClock {
  std::mutex mu;
  int active = 0;
  Clock::time_point since;
  Clock::duration busy{};

  void enter() {
    std::lock_guard lock(mu);
    if (active++ == 0) since = Clock::now();
  }
  void leave() {
    std::lock_guard lock(mu);
    if (--active == 0) busy += Clock::now() - since;
  }
  Clock::duration take() {
    std::lock_guard lock(mu);
    return std::exchange(busy, Clock::duration{});
  }
};
RunClock runClock;

using RunFn = decltype(OrtApi::Run);
RunFn originalRun = nullptr;

OrtStatus* ORT_API_CALL timedRun(OrtSession* session, const OrtRunOptions* options,
                                 const char* const* inputNames, const OrtValue* const* inputs,
                                 size_t inputCount, const char* const* outputNames,
                                 size_t outputCount, OrtValue** outputs) noexcept {
  runClock.enter();
  OrtStatus* status =
      originalRun(session, options, inputNames, inputs, inputCount, outputNames, outputCount, outputs);
  runClock.leave();
  return status;
}

// Points the loaded runtime's Run entry at timedRun.
bool hookRun() {
  void* lib = dlopen(GLYPHD_ORT_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return false;
  auto getBase = reinterpret_cast<const OrtApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
  if (!getBase) return false;
  auto* api = const_cast<OrtApi*>(getBase()->GetApi(22));
  if (!api) return false;
  const auto pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto* first = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(&api->Run) & ~(pageSize - 1));
  if (mprotect(first, 2 * pageSize, PROT_READ | PROT_WRITE) != 0) return false;
  originalRun = api->Run;
  api->Run = timedRun;
  return true;
}

Image a4Page() {
  static const char* words[] = {"recognition", "engine", "models", "page", "line", "detector",
                                "reads", "quickly", "the", "text", "of", "every", "document",
                                "with", "boxes", "and", "scores", "service", "request", "answer"};
  // The page's own texts only: no quotes inside.
  std::vector<std::string> args = {"-size", "1240x1754", "xc:white", "-font", "DejaVu-Sans",
                                   "-pointsize", "22", "-fill", "black"};
  for (int line = 0; line < 40; ++line) {
    std::string text;
    for (int w = 0; w < 9; ++w) text += std::string(w ? " " : "") + words[(line * 7 + w * 3) % 20];
    args.insert(args.end(), {"-annotate", "+100+" + std::to_string(110 + 38 * line), text});
  }
  char dir[] = "/tmp/engine_bench.XXXXXX";
  if (!mkdtemp(dir)) std::exit(1);
  const std::string png = std::string(dir) + "/page.png";
  std::string cmd = "convert";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " " + png;
  const bool drawn = std::system(cmd.c_str()) == 0;
  ReadOutcome file = readFile(png);
  std::remove(png.c_str());
  rmdir(dir);
  Result<DecodedImage> decoded = fail("no page");
  if (drawn && file.bytes) decoded = decodeImage(*file.bytes);
  if (!decoded) {
    std::fprintf(stderr, "cannot render the page (is ImageMagick installed?)\n");
    std::exit(1);
  }
  return std::move(decoded->image);
}

// One engine per Threads value: the sessions take their thread count at
// start-up.
struct Fixture {
  Logger logger;
  Image page = a4Page();
  std::map<int64_t, std::unique_ptr<Engine>> engines;

  Engine& forThreads(int64_t threads) {
    auto& e = engines[threads];
    if (!e) {
      Config cfg;
      cfg.ModelDir = GLYPHD_MODELS_DIR;
      cfg.Threads = threads;
      auto made = newEngine(cfg, logger);
      if (!made) {
        std::fprintf(stderr, "engine: %s\n", made.error().message.c_str());
        std::exit(1);
      }
      e = std::move(*made);
      static const bool hooked = hookRun();
      if (!hooked) std::fprintf(stderr, "cannot time Run: outside_run not reported\n");
    }
    return *e;
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    setenv("ORT_DLL_PATH", GLYPHD_ORT_LIBRARY, 1);
    return new Fixture;
  }();
  return *f;
}

template <typename Call>
void runPages(benchmark::State& state, Call call) {
  Fixture& f = fixture();
  Config cfg;
  cfg.Threads = state.range(0);
  Engine& e = f.forThreads(cfg.Threads);
  call(e, f.page, cfg);  // warm-up
  runClock.take();
  Clock::duration wall{};
  size_t lines = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    lines = call(e, f.page, cfg);
    wall += Clock::now() - start;
  }
  const double busy = std::chrono::duration<double>(runClock.take()).count();
  const double total = std::chrono::duration<double>(wall).count();
  state.counters["lines"] = static_cast<double>(lines);
  if (originalRun && total > 0) state.counters["outside_run_pct"] = 100.0 * (1.0 - busy / total);
}

size_t countLines(const std::string& text) {
  return text.empty() ? 0 : static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

void BM_Recognize(benchmark::State& state) {
  runPages(state, [](Engine& e, const Image& page, const Config& cfg) {
    return countLines(e.recognize(page, cfg).value_or(""));
  });
}

void BM_RecognizeDetailed(benchmark::State& state) {
  runPages(state, [](Engine& e, const Image& page, const Config& cfg) {
    auto r = e.recognizeDetailed(page, cfg);
    return r ? countLines(r->text) : 0;
  });
}

BENCHMARK(BM_Recognize)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_RecognizeDetailed)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace glyphd

BENCHMARK_MAIN();
