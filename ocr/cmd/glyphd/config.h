// The settings of the service, read once from the environment at start-up.
// A plain value: copied whole into the service and the engine, and once more
// for every request, whose options change only its own copy.
#pragma once

#include <chrono>
#include <cstdint>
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

}  // namespace glyphd
