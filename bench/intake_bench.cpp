// Request intake and answer text: a multipart upload parsed in memory and
// spooled to disk, the options decoded, a detailed answer encoded.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "json.h"
#include "multipart.h"
#include "options.h"
#include "tests/support/body_reader.h"

namespace glyphd {
namespace {

// An upload of `size` random bytes with an options field, boundary "B".
std::string makeForm(size_t size) {
  // Seeded with 1, so every run and every build parses the same random bytes; each char keeps only
  // the low byte of the generator's 32-bit output.
  std::mt19937 rng(1);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(rng());
  // The options part comes first with a small JSON value, then the image part carrying the random
  // data, and --B-- closes the form.
  return "--B\r\nContent-Disposition: form-data; name=\"options\"\r\n\r\n{\"returnBoxes\":true}\r\n"
         "--B\r\nContent-Disposition: form-data; name=\"image\"; filename=\"page.png\"\r\n"
         "Content-Type: image/png\r\n\r\n" +
         data + "\r\n--B--\r\n";
}

// The body handed out in pieces of 64 KiB, as a socket would.
BodyReader reader(const std::string& body) {
  // The position is on the heap and shared by every copy of the returned callable, so all copies
  // advance one cursor; each call of reader starts a new one at 0.
  auto pos = std::make_shared<size_t>(0);
  return [&body, pos](std::span<uint8_t> out) -> asio::awaitable<Result<size_t>> {
    // At most 64 << 10 = 65536 bytes per call, fewer when the caller's buffer or the rest of the
    // body is smaller; once the body is used up, this gives 0.
    size_t n = std::min({out.size(), size_t{64 << 10}, body.size() - *pos});
    std::memcpy(out.data(), body.data() + *pos, n);
    *pos += n;
    co_return n;
  };
}

void BM_MultipartInMemory(benchmark::State& state) {
  std::string body = makeForm(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A fresh reader each pass, because a used one sits at the body's end; the last argument, 32
    // << 20, is four times the largest upload of 8 MiB.
    auto form = testing::runToEnd(parseMultipartForm("multipart/form-data; boundary=B", reader(body), 32 << 20));
    benchmark::DoNotOptimize(form);
  }
  // Throughput counts the whole body, boundaries and part headers included, not only the image
  // bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartInMemory)->Arg(1 << 20)->Arg(8 << 20);

void BM_MultipartSpooled(benchmark::State& state) {
  std::string body = makeForm(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Differs from the in-memory case only in its last argument, 0 instead of 32 << 20.
    auto form = testing::runToEnd(parseMultipartForm("multipart/form-data; boundary=B", reader(body), 0));
    benchmark::DoNotOptimize(form);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_MultipartSpooled)->Arg(8 << 20);

void BM_ReadOCRPayload(benchmark::State& state) {
  std::string body = makeForm(8 << 20);
  for (auto _ : state) {
    RequestView view{"multipart/form-data; boundary=B", "", "boxes=1", reader(body)};
    auto payload = testing::runToEnd(readOCRPayload(view, 32 << 20));
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadOCRPayload);

void BM_ParseOptions(benchmark::State& state) {
  const std::string text =
      R"({"modelSize":"server","useTextlineOrientation":true,"textDetLimitSideLen":960,)"
      R"("textDetThresh":0.3,"textDetUnclipRatio":1.6,"parseLanguage":"latin","foo":[1,{"x":null}]})";
  // The key "foo", holding an array with a nested object, sits beside the other keys, so decoding
  // that value is part of the timing too.
  for (auto _ : state) benchmark::DoNotOptimize(parseOCROptions(text));
}
BENCHMARK(BM_ParseOptions);

// A detailed answer: 300 lines of 20 characters each, Chinese text.
void BM_EncodeDetailedAnswer(benchmark::State& state) {
  // Sums the encoded size over all iterations, so SetBytesProcessed reports every byte produced.
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w;
    w.beginObject();
    w.key("status");
    w.string("ok");
    w.key("meta");
    w.beginObject();
    w.key("boxesDetail");
    w.beginArray();
    for (int line = 0; line < 300; line++) {
      w.beginObject();
      for (const char* k : {"x0", "y0", "x1", "y1"}) {
        w.key(k);
        // Coordinates grow by 37 per line, reaching 299 * 37 = 11063 on the last line.
        w.integer(line * 37);
      }
      w.key("score");
      w.number(0.9876543210123 - line * 1e-4);
      w.key("angle");
      w.number(-0.0123456789 * line);
      w.key("text");
      // Multi-byte UTF-8 mixed with the characters < and &.
      w.string("识别的文字 <text> & more 识别的文字");
      w.key("chars");
      w.beginArray();
      for (int c = 0; c < 20; c++) {
        w.beginObject();
        w.key("ch");
        w.string("字");
        for (const char* k : {"x0", "y0", "x1", "y1"}) {
          w.key(k);
          w.integer(c * 11);
        }
        w.endObject();
      }
      w.endArray();
      w.endObject();
    }
    w.endArray();
    w.endObject();
    w.endObject();
    auto text = std::move(w).finish();
    bytes += text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeDetailedAnswer);

}  // namespace
}  // namespace glyphd

BENCHMARK_MAIN();
