#include "runner_registry.h"

#include <cstdlib>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "models.h"
#include "ort.h"
#include "paths.h"
#include "utf8.h"

namespace glyphd {
namespace {

// The runtime library: ORT_DLL_PATH as given, else the one beside the
// executable, else "" for the system's library search.
std::string ortLibraryPath() {
  if (const char* env = std::getenv("ORT_DLL_PATH")) {
    std::string_view path = trimSpace(env);
    if (!path.empty()) return std::string(path);
  }
  if (std::string exe = exePath(); !exe.empty()) {
    std::string beside = joinPath(dirName(exe), "libonnxruntime.so");
    if (fileExists(beside)) return beside;
  }
  return "";
}

// The recognition list of one model size: its "chinese" runner, then its
// "latin" one when the size has a latin model that builds. None when the
// "chinese" runner fails.
std::optional<std::vector<RecEngine>> recList(const std::string& size, const ModelSource& model,
                                              const ResolvedModels& models,
                                              const std::shared_ptr<OrtRuntime>& rt,
                                              int64_t threads, Logger& logger) {
  std::span<const uint8_t> keys;
  if (auto own = models.keysBySize.find(size); own != models.keysBySize.end()) {
    keys = own->second;
    logger.log("rec engine {}: using per-model dict ({} bytes)", size, own->second.size());
  } else if (models.keys) {
    keys = *models.keys;
  }
  Result<RecEngine> chinese = newRecEngine(rt, model, keys, 48, "chinese", threads);
  if (!chinese) {
    logger.log("rec chinese init failed for size {}: {}", size, chinese.error().message);
    return std::nullopt;
  }
  std::vector<RecEngine> list;
  list.push_back(std::move(*chinese));
  if (auto latinModel = models.recLatin.find(size);
      latinModel != models.recLatin.end() && !latinModel->second.empty()) {
    std::span<const uint8_t> latinKeys;
    if (models.keysLatin) latinKeys = *models.keysLatin;
    Result<RecEngine> latin = newRecEngine(rt, latinModel->second, latinKeys, 32, "latin", threads);
    if (latin) {
      list.push_back(std::move(*latin));
    } else {
      logger.log("rec latin init failed for size {}: {}", size, latin.error().message);
    }
  }
  return list;
}

// An optional runner: none when its model was not found, or when `make`
// fails, which is logged as "<what> init failed: <error>".
template <typename Make>
auto optionalRunner(const ModelSource& model, std::string_view what, Logger& logger, Make make)
    -> typename std::invoke_result_t<Make, const ModelSource&>::value_type {
  if (model.empty()) return nullptr;
  auto runner = make(model);
  if (!runner) {
    logger.log("{} init failed: {}", what, runner.error().message);
    return nullptr;
  }
  return std::move(*runner);
}

// The entry stored under `size`, else under "server", else under the first
// model size that has one.
template <typename Table>
const typename Table::mapped_type* chooseBySize(const Table& table, const std::string& size) {
  if (auto it = table.find(size); it != table.end()) return &it->second;
  if (auto it = table.find("server"); it != table.end()) return &it->second;
  for (std::string_view s : kModelSizes) {
    if (auto it = table.find(std::string(s)); it != table.end()) return &it->second;
  }
  return table.empty() ? nullptr : &table.begin()->second;
}

}  // namespace

Result<RunnerRegistry> RunnerRegistry::load(const Config& cfg, Logger& logger) {
  Result<ResolvedModels> models = resolveModels(cfg);
  if (!models) return fail(models.error());
  // Every session runs on one pool of cfg.threads intra-op threads: a run may use
  // all of them, and the runs of concurrent workers and requests share them
  // instead of each session keeping idle threads of its own.
  const int64_t threads = cfg.threads > 0 ? cfg.threads : 2;
  Result<std::shared_ptr<OrtRuntime>> runtime = initOrt(ortLibraryPath(), threads);
  if (!runtime) return fail(runtime.error());
  const std::shared_ptr<OrtRuntime>& rt = *runtime;

  RunnerRegistry r;
  for (const auto& [size, model] : models->rec) {
    auto list = recList(size, model, *models, rt, threads, logger);
    if (list) r.rec_.emplace(size, std::move(*list));
  }
  for (const auto& [size, model] : models->det) {
    auto runner = newDetEngine(rt, model, threads);
    if (!runner) {
      logger.log("det model init failed for size {}: {}", size, runner.error().message);
      continue;
    }
    r.det_.emplace(size, std::move(*runner));
  }
  auto classifier = [&](const char* name) {
    return [&rt, threads, name](const ModelSource& m) { return newClsEngine(rt, m, name, threads); };
  };
  r.docOri_ = optionalRunner(models->docOri, "doc orientation", logger, classifier("doc-orientation"));
  r.textlineOri_ = optionalRunner(models->textlineOri, "textline orientation", logger,
                                  classifier("textline-orientation"));
  r.unwarp_ = optionalRunner(models->docUnwarp, "doc unwarp", logger,
                             [&](const ModelSource& m) { return newUnwarpEngine(rt, m, threads); });
  return r;  // the model bytes go with `models`
}

const DetEngine* RunnerRegistry::det(const std::string& size) const {
  const auto* runner = chooseBySize(det_, size);
  return runner ? runner->get() : nullptr;
}

std::span<const RecEngine> RunnerRegistry::rec(const std::string& size) const {
  const auto* list = chooseBySize(rec_, size);
  return list ? std::span<const RecEngine>(*list) : std::span<const RecEngine>();
}

}  // namespace glyphd
