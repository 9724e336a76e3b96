// The runner registry: every model runner of the process, built once at
// start-up by load() and only read afterwards, so that any number of
// requests and their recognition workers read it at once without a lock.
// Copies share the runners.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "cls.h"
#include "config.h"
#include "det.h"
#include "error.h"
#include "logger.h"
#include "rec.h"

namespace glyphd {

class RunnerRegistry {
 public:
  // No runner of any kind.
  RunnerRegistry() = default;

  // Resolves the models, loads ONNX Runtime (ORT_DLL_PATH, else
  // "libonnxruntime.so" beside the executable, else the system's search) and
  // builds every runner it can, all sessions on one pool of cfg.Threads
  // intra-op threads (2 when not positive): per model size a detection
  // runner and a recognition list ("chinese", then "latin" when that size
  // has a latin model), and each optional runner whose model was found. A
  // runner that fails is logged and left out; when a size's "chinese"
  // runner fails, its latin model is not tried. Fails only when the model
  // store or ONNX Runtime fails; the model bytes are let go on return.
  static Result<RunnerRegistry> load(const Config& cfg, Logger& logger);

  // The runners stored under `size`, else under "server", else under the
  // first model size (in kModelSizes order) that has any. Null / empty when
  // there are none. Detection and recognition are chosen apart.
  const DetEngine* det(const std::string& size) const;
  std::span<const RecEngine> rec(const std::string& size) const;

  // The optional runners, null when absent.
  const ClsEngine* docOri() const { return docOri_.get(); }
  const ClsEngine* textlineOri() const { return textlineOri_.get(); }
  const UnwarpEngine* unwarp() const { return unwarp_.get(); }

  // Everything built, by model size: what start-up made of the models.
  const std::map<std::string, std::shared_ptr<const DetEngine>>& detBySize() const { return det_; }
  const std::map<std::string, std::vector<RecEngine>>& recBySize() const { return rec_; }

 private:
  std::map<std::string, std::shared_ptr<const DetEngine>> det_;
  std::map<std::string, std::vector<RecEngine>> rec_;
  std::shared_ptr<const ClsEngine> docOri_;
  std::shared_ptr<const ClsEngine> textlineOri_;
  std::shared_ptr<const UnwarpEngine> unwarp_;
};

}  // namespace glyphd
