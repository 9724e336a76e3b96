#include "cls.h"

#include "preprocess.h"

namespace glyphd {

Result<std::shared_ptr<const ClsEngine>> newClsEngine(std::shared_ptr<OrtRuntime> runtime,
                                                      const ModelSource& model, std::string name,
                                                      int64_t threads) {
  auto session = ModelSession::open(std::move(runtime), model.path, model.bytes.get(), threads,
                                    "invalid cls model IO");
  if (!session) return fail(session.error());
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
  auto size = session->inputSize(488, 488);
  return std::make_shared<const UnwarpEngine>(std::move(*session), size.width, size.height);
}

Result<Image> ClsEngine::apply(const Image& img) const {
  auto in = prepareClsInput(img, inputHeight, inputWidth);
  if (!in) return fail(in.error());
  auto out = session.run(*in, inputHeight, inputWidth,
                         {"empty cls output", "unexpected cls output type"});
  if (!out) return fail(out.error());
  auto cls = argmaxOutput(out->shape(), out->values());
  if (!cls) return fail(cls.error());
  // A two-class model tells upright (0) from upside down (1).
  const bool twoClasses = out->shape().back() == 2;
  switch (*cls) {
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

Result<Image> UnwarpEngine::apply(const Image& img) const {
  auto in = prepareClsInput(img, inputHeight, inputWidth);
  if (!in) return fail(in.error());
  auto out = session.run(*in, inputHeight, inputWidth,
                         {"empty unwarp output", "unexpected unwarp output type"});
  if (!out) return fail(out.error());
  return tensorToImage(out->shape(), out->values());
}

}  // namespace glyphd
