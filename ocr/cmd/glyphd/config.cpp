/*
 * Reads the service settings from OCR_ environment variables into a Config, falling back field by
 * field to the struct's own initial values. It also works out thread counts from the CPUs the
 * process may use. The thread default comes from defaultThreads rather than Config's 1, and
 * modelDir is filled from the executable's location when unset. capThreads is a separate step, run
 * afterwards, that trims the thread count and returns the line reporting the cut.
 */
#include "config.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "paths.h"
#include "utils.h"

namespace glyphd {
namespace {

// Only the exact text "1" turns a flag on; "true", "yes" or an unset variable leave it off.
bool envFlag(const char* name) { return envOr(name, "") == "1"; }

// A third of the logical CPUs this process may run on, at least 1.
int64_t defaultThreads() { return std::max<int64_t>(availableCpus() / 3, 1); }

}  // namespace

int64_t availableCpus() {
  int64_t cpus = 0;
  cpu_set_t set;
  // CPU_COUNT counts the CPUs in the affinity mask, which can be fewer than the machine has.
  // hardware_concurrency may give 0 when unknown, so the final max keeps the result at 1 or more.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = std::thread::hardware_concurrency();
  return std::max<int64_t>(cpus, 1);
}

std::optional<std::string> capThreads(Config& cfg, int64_t cpus) {
  cpus = std::max<int64_t>(cpus, 1);
  // Comparing cpus with 256 / 4 = 64 before multiplying keeps cpus * 4 from overflowing. For
  // example, 8 CPUs cap at 32, while 64 or more cap at 256.
  const int64_t cap = cpus >= kMaxThreads / kThreadsPerCpu ? kMaxThreads : cpus * kThreadsPerCpu;
  // Zero or negative counts are below any cap, so they pass unchanged.
  if (cfg.threads <= cap) return std::nullopt;
  std::string line = fmt::format("OCR_THREADS={} cut to {}: at most {} threads per available CPU (CPUs: {}) and {} in all",
                                 cfg.threads, cap, kThreadsPerCpu, cpus, kMaxThreads);
  cfg.threads = cap;
  return line;
}

Config loadConfig() {
  // `defaults` supplies each fallback, so every default lives only in Config's initialisers.
  const Config defaults;
  Config c;
  c.addr = envOr("OCR_ADDR", defaults.addr);
  c.modelDir = envOr("OCR_MODEL_DIR", "");
  c.maxBytes = envInt("OCR_MAX_BYTES", defaults.maxBytes);
  c.detModel = envOr("OCR_DET_MODEL", "");
  c.recModel = envOr("OCR_REC_MODEL", "");
  c.recKeys = envOr("OCR_REC_KEYS", "");
  c.recModelLatin = envOr("OCR_REC_MODEL_LATIN", "");
  c.recKeysLatin = envOr("OCR_REC_KEYS_LATIN", "");
  c.docOriModel = envOr("OCR_DOC_ORI_MODEL", "");
  c.textlineOriModel = envOr("OCR_TEXTLINE_ORI_MODEL", "");
  c.docUnwarpModel = envOr("OCR_DOC_UNWARP_MODEL", "");
  c.useDocOrientationClassify = envFlag("OCR_USE_DOC_ORI");
  c.useDocUnwarping = envFlag("OCR_USE_DOC_UNWARP");
  c.useTextlineOrientation = envFlag("OCR_USE_TEXTLINE_ORI");
  c.parseLanguage = envOr("OCR_PARSE_LANGUAGE", defaults.parseLanguage);
  c.detLimitType = envOr("OCR_DET_LIMIT_TYPE", defaults.detLimitType);
  c.detLimitLen = envInt("OCR_DET_LIMIT_LEN", defaults.detLimitLen);
  c.detThresh = envDouble("OCR_DET_THRESH", defaults.detThresh);
  c.detBoxThresh = envDouble("OCR_DET_BOX_THRESH", defaults.detBoxThresh);
  c.detUnclipRatio = envDouble("OCR_DET_UNCLIP_RATIO", defaults.detUnclipRatio);
  c.detMinSize = envInt("OCR_DET_MIN_SIZE", defaults.detMinSize);
  c.detBoxPad = envInt("OCR_DET_BOX_PAD", defaults.detBoxPad);
  c.useGPU = envFlag("OCR_USE_GPU");
  // The fallback is a third of the available CPUs, at least 1: 12 CPUs give 4, and 2 give 1.
  c.threads = envInt("OCR_THREADS", defaultThreads());
  c.readTimeout = envDuration("OCR_READ_TIMEOUT", defaults.readTimeout);
  c.writeTimeout = envDuration("OCR_WRITE_TIMEOUT", defaults.writeTimeout);
  c.logDir = envOr("OCR_LOG_DIR", "");
  c.maxInflight = envInt("OCR_MAX_INFLIGHT", defaults.maxInflight);
  c.maxRequests = envInt("OCR_MAX_REQUESTS", defaults.maxRequests);
  c.packPassword = envOr("OCR_PACK_PASSWORD", "");
  // When the executable's path is unknown, "models" is resolved against the working directory.
  if (c.modelDir.empty()) {
    std::string exe = exePath();
    c.modelDir = exe.empty() ? "models" : joinPath(dirName(exe), "models");
  }
  return c;
}

}  // namespace glyphd
