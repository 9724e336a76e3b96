// The recognition runner: reads one text-line image with a CTC model.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "image.h"
#include "models.h"
#include "ort.h"

namespace glyphd {

// A decoded line. `steps` holds the time step of every counted step,
// strictly increasing; `stepCount` is the model's number of time steps. Both
// feed the character boxes.
struct CtcResult {
  std::string text;  // trimmed of Unicode white space
  double score = 0;  // mean probability of the counted steps, 0 when none
  std::vector<int64_t> steps;
  int64_t stepCount = 0;
};

// Immutable after construction; copies share the session. Share across
// threads freely.
struct RecEngine {
  std::string name;               // "chinese" or "latin"
  std::vector<std::string> keys;  // dictionary tokens in class order
  ModelSession session;
  int64_t inputWidth = 0;   // 0: the model leaves the width open, the line keeps its own
  int64_t inputHeight = 0;  // always positive

  // Errors: the tensor preparation's, the runtime's, "empty output",
  // "unexpected output type", and the decoder's.
  Result<CtcResult> recognize(const Image& line) const;
};

// Reads the dictionary first ("empty keys data" for no bytes; the model is
// then not opened). A model that leaves its height open gets `defaultHeight`
// (48 when not positive). A model without an input or output fails with
// "invalid model IO".
Result<RecEngine> newRecEngine(std::shared_ptr<OrtRuntime> runtime, const ModelSource& model,
                               std::span<const uint8_t> dictionary, int64_t defaultHeight,
                               std::string name, int64_t threads);

// CTC decoding of an output [.., T, K] (only the first T*K values are read).
// Class 0 is the blank; class c in 1..keys.size() is keys[c-1]; when K is
// keys.size()+2, class K-1 is a space; any other class past the keys counts
// as a step but adds no character. Errors: "invalid output shape" (rank < 3),
// "invalid output dimensions" (T or K not positive), "output data too small".
// Keeping the step positions costs one append per counted step: a line has
// a few dozen of them, its model run takes milliseconds.
Result<CtcResult> decodeCtc(std::span<const float> values, std::span<const int64_t> shape,
                            const std::vector<std::string>& keys);

// Softmax probability of class i in `row` whose maximum is `max`; 0 for an
// index outside the row or a degenerate sum.
double softmaxProb(std::span<const float> row, int64_t i, float max);

// The runners wanted by the parse language: "chinese" runners when it holds
// "ch", "zh", "cn" or "chinese", then "latin" runners when it holds "latin",
// "en" or "english" (trimmed, lower-cased). All of them, in list order, when
// the list has at most one runner, the language is "" or "default", nothing
// is wanted, or no runner of a wanted name exists.
std::vector<const RecEngine*> selectRecEngines(std::span<const RecEngine> engines,
                                               std::string_view language);

}  // namespace glyphd
