#include "rec.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "preprocess.h"
#include "utils.h"

namespace glyphd {

Result<RecEngine> newRecEngine(std::shared_ptr<OrtRuntime> runtime, const ModelSource& model,
                               std::span<const uint8_t> dictionary, int64_t defaultHeight,
                               std::string name, int64_t threads) {
  auto keys = loadKeys(dictionary);
  if (!keys) return fail(keys.error());
  auto session = ModelSession::open(std::move(runtime), model.path, model.bytes.get(), threads,
                                    "invalid model IO");
  if (!session) return fail(session.error());
  // An open width stays 0 so that each line is read at its own width.
  auto size = session->inputSize(0, defaultHeight > 0 ? defaultHeight : 48);
  return RecEngine{std::move(name), std::move(*keys), std::move(*session), size.width, size.height};
}

namespace {

// The first class holding the row's largest value. A NaN never wins, so a
// row whose first value is NaN gives class 0.
int64_t bestClass(std::span<const float> row) {
  float best = row[0];
  if (std::isnan(best)) return 0;
  // Independent lanes instead of one serial chain of comparisons: the
  // maximum comes out the same whatever the order.
  constexpr size_t kLanes = 8;
  float lane[kLanes];
  std::fill(lane, lane + kLanes, best);
  size_t j = 0;
  for (; j + kLanes <= row.size(); j += kLanes) {
    for (size_t k = 0; k < kLanes; ++k) lane[k] = row[j + k] > lane[k] ? row[j + k] : lane[k];
  }
  for (; j < row.size(); ++j) best = row[j] > best ? row[j] : best;
  for (float v : lane) best = v > best ? v : best;
  return std::find(row.begin(), row.end(), best) - row.begin();
}

}  // namespace

Result<CtcResult> decodeCtc(std::span<const float> values, std::span<const int64_t> shape,
                            const std::vector<std::string>& keys) {
  if (shape.size() < 3) return fail("invalid output shape");
  const int64_t steps = shape[shape.size() - 2], classes = shape[shape.size() - 1];
  if (steps <= 0 || classes <= 0) return fail("invalid output dimensions");
  if (steps > static_cast<int64_t>(values.size()) / classes) return fail("output data too small");

  // Class 0 is the blank and class c the key c - 1. A model with one class
  // more than that ends with its space class.
  const int64_t keyCount = static_cast<int64_t>(keys.size());
  const int64_t spaceClass = classes == keyCount + 2 ? classes - 1 : -1;

  CtcResult r;
  r.steps.reserve(16);
  double sum = 0;
  int64_t count = 0, prev = -1;
  for (int64_t t = 0; t < steps; ++t) {
    const std::span<const float> row = values.subspan(t * classes, classes);
    const int64_t best = bestClass(row);
    const float bestValue = row[best];
    const bool counted = best != 0 && best != prev;
    prev = best;
    if (!counted) continue;
    if (best <= keyCount) {
      r.text += keys[best - 1];
    } else if (best == spaceClass) {
      r.text += ' ';
    }
    // Only counted steps need their probability.
    sum += softmaxProb(row, best, bestValue);
    ++count;
    r.steps.push_back(t);
  }
  r.score = count > 0 ? sum / static_cast<double>(count) : 0;
  r.text = std::string(trimSpace(r.text));
  r.stepCount = steps;
  return r;
}

double softmaxProb(std::span<const float> row, int64_t i, float max) {
  if (i < 0 || i >= static_cast<int64_t>(row.size())) return 0;
  // Probability outputs give the same difference for most classes (tiny
  // values vanish next to the maximum): reuse the last exponential then.
  double sum = 0, lastExp = 0;
  float lastDiff = std::numeric_limits<float>::quiet_NaN();
  for (float v : row) {
    const float diff = v - max;
    if (diff != lastDiff) {
      lastDiff = diff;
      lastExp = std::exp(static_cast<double>(diff));
    }
    sum += lastExp;
  }
  if (!(sum > 0)) return 0;
  return std::exp(static_cast<double>(row[i] - max)) / sum;
}

Result<CtcResult> RecEngine::recognize(const Image& line) const {
  auto in = prepareRecInput(line, inputHeight, inputWidth);
  if (!in) return fail(in.error());
  auto out = session.run(in->data, inputHeight, in->padW, {"empty output", "unexpected output type"});
  if (!out) return fail(out.error());
  return decodeCtc(out->values(), out->shape(), keys);
}

std::vector<const RecEngine*> selectRecEngines(std::span<const RecEngine> engines,
                                               std::string_view language) {
  std::vector<const RecEngine*> all;
  for (const RecEngine& e : engines) all.push_back(&e);
  if (engines.size() <= 1) return all;
  const std::string lang = toLowerUnicode(trimSpace(language));
  if (lang.empty() || lang == "default") return all;
  auto has = [&](std::string_view part) { return lang.find(part) != std::string::npos; };
  // Plain substring tests: "french" wants both families.
  const bool chinese = has("ch") || has("zh") || has("cn") || has("chinese");
  const bool latin = has("latin") || has("en") || has("english");
  std::vector<const RecEngine*> picked;
  for (auto [wanted, name] : {std::pair{chinese, "chinese"}, std::pair{latin, "latin"}}) {
    if (!wanted) continue;
    for (const RecEngine* e : all) {
      if (e->name == name) picked.push_back(e);
    }
  }
  return picked.empty() ? all : picked;
}

}  // namespace glyphd
