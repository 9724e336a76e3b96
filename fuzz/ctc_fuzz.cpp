// CTC decoding of a recognition output of any shape and any values,
// including NaN and infinities, against a dictionary of any tokens.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz.h"
#include "rec.h"

using namespace glyphd;
using fuzz::check;

namespace {

void checkResult(const Result<CtcResult>& r) {
  if (!r) return;
  check(r->score >= 0 && r->score <= 1, "score is a probability");
  for (size_t i = 0; i < r->steps.size(); ++i) {
    check(r->steps[i] >= 0 && r->steps[i] < r->stepCount, "step in range");
    check(i == 0 || r->steps[i - 1] < r->steps[i], "steps increase");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<std::string> keys(in.ConsumeIntegralInRange<size_t>(0, 40));
  for (auto& k : keys) k = in.ConsumeRandomLengthString(4);

  std::vector<int64_t> shape(in.ConsumeIntegralInRange<size_t>(0, 5));
  for (auto& d : shape) d = in.ConsumeIntegralInRange<int64_t>(-2, 80);
  if (in.ConsumeBool() && !shape.empty()) {  // one extent anything at all
    shape[in.ConsumeIntegralInRange<size_t>(0, shape.size() - 1)] = in.ConsumeIntegral<int64_t>();
  }

  std::vector<float> values(in.ConsumeIntegralInRange<size_t>(0, 4096));
  for (auto& v : values) v = fuzz::nextFloat(in, -2000, 2000, 100);  // logits

  checkResult(decodeCtc(values, shape, keys));
  return 0;
}
