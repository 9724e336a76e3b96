#include "config.h"

#include <sched.h>

#include <algorithm>
#include <thread>

#include "utils.h"

namespace glyphd {
namespace {

bool envFlag(const char* name) { return envOr(name, "") == "1"; }

// A third of the logical CPUs this process may run on, at least 1.
int64_t defaultThreads() {
  int64_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) cpus = CPU_COUNT(&set);
  if (cpus <= 0) cpus = std::thread::hardware_concurrency();
  return std::max<int64_t>(cpus / 3, 1);
}

}  // namespace

Config loadConfig() {
  const Config defaults;
  Config c;
  c.Addr = envOr("OCR_ADDR", defaults.Addr);
  c.ModelDir = envOr("OCR_MODEL_DIR", "");
  c.MaxBytes = envInt64("OCR_MAX_BYTES", defaults.MaxBytes);
  c.DetModel = envOr("OCR_DET_MODEL", "");
  c.RecModel = envOr("OCR_REC_MODEL", "");
  c.RecKeys = envOr("OCR_REC_KEYS", "");
  c.RecModelLatin = envOr("OCR_REC_MODEL_LATIN", "");
  c.RecKeysLatin = envOr("OCR_REC_KEYS_LATIN", "");
  c.DocOriModel = envOr("OCR_DOC_ORI_MODEL", "");
  c.TextlineOriModel = envOr("OCR_TEXTLINE_ORI_MODEL", "");
  c.DocUnwarpModel = envOr("OCR_DOC_UNWARP_MODEL", "");
  c.UseDocOrientationClassify = envFlag("OCR_USE_DOC_ORI");
  c.UseDocUnwarping = envFlag("OCR_USE_DOC_UNWARP");
  c.UseTextlineOrientation = envFlag("OCR_USE_TEXTLINE_ORI");
  c.ParseLanguage = envOr("OCR_PARSE_LANGUAGE", defaults.ParseLanguage);
  c.DetLimitType = envOr("OCR_DET_LIMIT_TYPE", defaults.DetLimitType);
  c.DetLimitLen = envInt("OCR_DET_LIMIT_LEN", defaults.DetLimitLen);
  c.DetThresh = envFloat64("OCR_DET_THRESH", defaults.DetThresh);
  c.DetBoxThresh = envFloat64("OCR_DET_BOX_THRESH", defaults.DetBoxThresh);
  c.DetUnclipRatio = envFloat64("OCR_DET_UNCLIP_RATIO", defaults.DetUnclipRatio);
  c.DetMinSize = envInt("OCR_DET_MIN_SIZE", defaults.DetMinSize);
  c.DetBoxPad = envInt("OCR_DET_BOX_PAD", defaults.DetBoxPad);
  c.UseGPU = envFlag("OCR_USE_GPU");
  c.Threads = envInt("OCR_THREADS", defaultThreads());
  c.ReadTimeout = envDuration("OCR_READ_TIMEOUT", defaults.ReadTimeout);
  c.WriteTimeout = envDuration("OCR_WRITE_TIMEOUT", defaults.WriteTimeout);
  c.LogDir = envOr("OCR_LOG_DIR", "");
  c.MaxInflight = envInt("OCR_MAX_INFLIGHT", defaults.MaxInflight);
  c.MaxRequests = envInt("OCR_MAX_REQUESTS", defaults.MaxRequests);
  c.PackPassword = envOr("OCR_PACK_PASSWORD", "");
  if (c.ModelDir.empty()) {
    std::string exe = exePath();
    c.ModelDir = exe.empty() ? "models" : joinPath(dirName(exe), "models");
  }
  return c;
}

}  // namespace glyphd
