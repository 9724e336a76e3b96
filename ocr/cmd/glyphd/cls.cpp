/*
 * Builds the orientation-classifier and unwarping engines from a model and runs them on an image.
 * Both engines follow one path: the image is stretched to the model's input size, the session runs
 * once, and a reader turns the output into an image. For the classifier that image is the input
 * turned by the winning class; for unwarping it is the model's flattened page. Engines are
 * immutable once built, so apply can be called from many threads at once.
 */
#include "cls.h"

#include "preprocess.h"

namespace glyphd {

Result<std::shared_ptr<const ClsEngine>> newClsEngine(std::shared_ptr<OrtRuntime> runtime,
                                                      const ModelSource& model, std::string name,
                                                      int64_t threads) {
  auto session = ModelSession::open(std::move(runtime), model.path, model.bytes.get(), threads,
                                    "invalid cls model IO");
  if (!session) return fail(session.error());
  // The input size is read from the session, with 224 x 224 passed as the fallback, the default
  // the header names.
  auto size = session->inputSize(224, 224);
  return std::make_shared<const ClsEngine>(std::move(name), std::move(*session), size.width,
                                           size.height);
}

Result<std::shared_ptr<const UnwarpEngine>> newUnwarpEngine(std::shared_ptr<OrtRuntime> runtime,
                                                            const ModelSource& model,
                                                            int64_t threads) {
  auto session = ModelSession::open(std::move(runtime), model.path, model.bytes.get(), threads,
                                    "invalid unwarp model IO");
  if (!session) return fail(session.error());
  // Same as the classifier, but with 488 x 488 as the fallback size.
  auto size = session->inputSize(488, 488);
  return std::make_shared<const UnwarpEngine>(std::move(*session), size.width, size.height);
}

namespace {

// Runs `session` once on `img` stretched to the model's input size and
// hands the output to `read`, while the input values it lies over live.
template <typename Read>
Result<Image> runStretched(const ModelSession& session, int64_t height, int64_t width,
                           const Image& img, OutputErrors errors, Read read) {
  auto in = prepareClsInput(img, height, width);
  if (!in) return fail(in.error());
  // `errors` carries the messages reported for an empty output and for an output of the wrong
  // type.
  auto out = session.run(*in, height, width, errors);
  if (!out) return fail(out.error());
  return read(*out);
}

// The image turned upright by the winning class. A two-class model tells
// upright (0) from upside down (1).
Image turnUpright(const Image& img, int64_t cls, bool twoClasses) {
  // Example: with a [1, 4] output, argmax 1 gives rotate90 and 3 gives rotate270. With a [1, 2]
  // output, argmax 1 gives rotate180. Class 0, and any class of 5 or more, returns the image
  // unchanged.
  switch (cls) {
    case 1:
      return twoClasses ? rotate180(img) : rotate90(img);
    case 2:
    case 4:
      return rotate180(img);
    case 3:
      return rotate270(img);
    default:
      return img;
  }
}

}  // namespace

Result<Image> ClsEngine::apply(const Image& img) const {
  return runStretched(session, inputHeight, inputWidth, img,
                      {"empty cls output", "unexpected cls output type"},
                      [&](const OrtOutput& out) -> Result<Image> {
                        auto cls = argmaxOutput(out.shape(), out.values());
                        if (!cls) return fail(cls.error());
                        // The class count is the output's last dimension, so a [1, 2] output is
                        // read as upright against upside down.
                        return turnUpright(img, *cls, out.shape().back() == 2);
                      });
}

Result<Image> UnwarpEngine::apply(const Image& img) const {
  // The unwarped image takes its size from the output tensor's shape, not from the input image.
  return runStretched(session, inputHeight, inputWidth, img,
                      {"empty unwarp output", "unexpected unwarp output type"},
                      [](const OrtOutput& out) { return tensorToImage(out.shape(), out.values()); });
}

}  // namespace glyphd
