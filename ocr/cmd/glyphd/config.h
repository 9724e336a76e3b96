// The settings of the service, read once from the environment at start-up.
// A plain value: copied whole into the service and the engine, and once more
// for every request, whose options change only its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace glyphd {

struct Config {
  std::string addr = "0.0.0.0:8091";
  std::string modelDir;             // default: "models" beside the executable
  std::string modelSize = "ultra";  // never read from the environment
  int64_t maxBytes = 33554432;
  std::string detModel;
  std::string recModel;
  std::string recKeys;
  std::string recModelLatin;
  std::string recKeysLatin;
  std::string docOriModel;
  std::string textlineOriModel;
  std::string docUnwarpModel;
  bool useDocOrientationClassify = false;
  bool useDocUnwarping = false;
  bool useTextlineOrientation = false;
  std::string parseLanguage = "chinese";
  std::string detLimitType = "min";
  int64_t detLimitLen = 1600;
  double detThresh = 0.15;
  double detBoxThresh = 0.3;
  double detUnclipRatio = 1.5;
  int64_t detMinSize = 3;
  int64_t detBoxPad = 2;
  bool useGPU = false;  // read, without effect: inference runs on the CPU
  int64_t threads = 1;
  std::chrono::nanoseconds readTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds writeTimeout = std::chrono::seconds(120);
  std::string logDir;
  int64_t maxInflight = 1;
  int64_t maxRequests = 0;
  std::string packPassword;  // never logged or shown
};

// Reads every OCR_ setting from the environment. Never fails: an unset,
// blank or unparsable value gives the field its default.
Config loadConfig();

// The logical CPUs this process may run on (its affinity), at least 1.
int64_t availableCpus();

// The most threads a machine is given per CPU, and in all. Beyond the CPUs
// a thread adds no speed, only waits; far beyond, the runtime's pool alone
// takes seconds to start and every request as long to spread its work.
constexpr int64_t kThreadsPerCpu = 4;
constexpr int64_t kMaxThreads = 256;

// Cuts `cfg.threads` to what a machine of `cpus` CPUs serves: at most
// kThreadsPerCpu per CPU and kMaxThreads in all. Gives the log line that
// tells the operator, when it cut. Zero or less is left alone (it stands
// for a fixed small count).
std::optional<std::string> capThreads(Config& cfg, int64_t cpus);

}  // namespace glyphd
