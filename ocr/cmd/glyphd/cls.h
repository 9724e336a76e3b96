// The page and text-line orientation classifiers and the document unwarping
// runner.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "error.h"
#include "image.h"
#include "models.h"
#include "ort.h"

namespace glyphd {

// Immutable after construction; share it across threads freely.
struct ClsEngine {
  std::string name;  // "doc-orientation" or "textline-orientation"
  ModelSession session;
  int64_t inputWidth = 0, inputHeight = 0;  // always positive (default 224)

  // The image turned upright by the winning class: 0 (and unknown classes)
  // the image itself, 1 a quarter turn clockwise, 2 and 4 a half turn, 3 a
  // quarter turn counter-clockwise. A two-class model's class 1 is a half
  // turn (upside down). Errors: the preparation's, the runtime's, "empty cls
  // output", "unexpected cls output type", argmaxOutput's.
  Result<Image> apply(const Image& img) const;
};

// Immutable after construction; share it across threads freely.
struct UnwarpEngine {
  ModelSession session;
  int64_t inputWidth = 0, inputHeight = 0;  // always positive (default 488)

  // The flattened page at the model's output size. Errors: the
  // preparation's, the runtime's, "empty unwarp output", "unexpected unwarp
  // output type", tensorToImage's.
  Result<Image> apply(const Image& img) const;
};

// A model without an input or output fails with "invalid cls model IO".
Result<std::shared_ptr<const ClsEngine>> newClsEngine(std::shared_ptr<OrtRuntime> runtime,
                                                      const ModelSource& model, std::string name,
                                                      int64_t threads);
// A model without an input or output fails with "invalid unwarp model IO".
Result<std::shared_ptr<const UnwarpEngine>> newUnwarpEngine(std::shared_ptr<OrtRuntime> runtime,
                                                            const ModelSource& model,
                                                            int64_t threads);

}  // namespace glyphd
