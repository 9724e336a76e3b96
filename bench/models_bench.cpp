// Start-up cost of the model store: the real models packed and encrypted,
// then read back from memory; and parsing the real dictionary.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "models.h"

namespace {

using namespace glyphd;

// A pack of the real mobile models and dictionary in a fresh directory,
// removed at exit.
class RealPack {
 public:
  // Made by libzip.
  RealPack(uint16_t cipher, int32_t compression) : RealPack() {
    // ZIP_CREATE together with ZIP_TRUNCATE starts an empty fwdata.bin in the directory the
    // private constructor has just made.
    int err = 0;
    zip_t* z = zip_open((dir_ + "/fwdata.bin").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const char* name : {"det_mobile.onnx", "rec_mobile.onnx", "dict.txt"}) {
      std::string src = std::string(GLYPHD_MODELS_DIR) + "/" + name;
      // Start 0 and length -1 take each model file whole, stored under its bare name.
      zip_int64_t i = zip_file_add(z, name, zip_source_file(z, src.c_str(), 0, -1), 0);
      // The last argument is the compression level, 1 here.
      zip_set_file_compression(z, static_cast<zip_uint64_t>(i), compression, 1);
      // The password matches cfg_.PackPassword, which resolveFromPack is given.
      zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), cipher, "bench-password");
    }
    if (zip_close(z) != 0) std::abort();
  }
  // Made by 7-Zip with `method` (its -mem value), deflated.
  explicit RealPack(const std::string& method) : RealPack() {
    // Delegation has already set dir_ and cfg_; running from the model directory keeps the stored
    // names bare, and -bd turns off the progress output.
    std::string cmd = "cd '" GLYPHD_MODELS_DIR "' && 7z a -tzip -bd -mem=" + method + " -p'" + cfg_.PackPassword +
                      "' '" + dir_ + "/fwdata.bin' det_mobile.onnx rec_mobile.onnx dict.txt >/dev/null";
    if (std::system(cmd.c_str()) != 0) std::abort();
  }
  ~RealPack() { std::filesystem::remove_all(dir_); }

  const std::string& dir() const { return dir_; }
  const Config& cfg() const { return cfg_; }

 private:
  // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
  RealPack() {
    std::string pattern = (std::filesystem::temp_directory_path() / "glyphd-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    cfg_.ModelDir = dir_;
    cfg_.PackPassword = "bench-password";
  }

  std::string dir_;
  Config cfg_;
};

void readPack(benchmark::State& state, const RealPack& pack) {
  for (auto _ : state) {
    auto r = resolveFromPack(pack.dir(), pack.cfg());
    // Both a failed read and a pack lacking the mobile recognizer mark the benchmark as errored.
    if (!r || !r->rec.contains("mobile")) state.SkipWithError("pack not read");
    benchmark::DoNotOptimize(r);
  }
  // Throughput is reckoned on the packed, encrypted file, not on the unpacked models.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(std::filesystem::file_size(pack.dir() + "/fwdata.bin")));
}

// The temporary pack lives until readPack returns, so building it falls outside the timed loop and
// its directory is removed afterwards.
void BM_PackAesDeflate(benchmark::State& state) { readPack(state, RealPack(ZIP_EM_AES_256, ZIP_CM_DEFLATE)); }
void BM_PackAesStored(benchmark::State& state) { readPack(state, RealPack(ZIP_EM_AES_256, ZIP_CM_STORE)); }
void BM_PackTraditionalDeflate(benchmark::State& state) {
  readPack(state, RealPack(ZIP_EM_TRAD_PKWARE, ZIP_CM_DEFLATE));
}
void BM_Pack7zAes256Deflate(benchmark::State& state) { readPack(state, RealPack("AES256")); }

void BM_LoadKeys(benchmark::State& state) {
  // The dictionary is read once, before timing, so only loadKeys is measured.
  ReadOutcome dict = readFile(std::string(GLYPHD_MODELS_DIR) + "/dict.txt");
  if (!dict.ok()) {
    state.SkipWithError("no dict.txt");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(loadKeys(*dict.bytes));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(dict.bytes->size()));
}

BENCHMARK(BM_PackAesDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackAesStored)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PackTraditionalDeflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pack7zAes256Deflate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadKeys)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
