// The settings of the service, read once from the environment at start-up.
// A plain value: copied whole into the service and the engine, and once more
// for every request, whose options change only its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace glyphd {

struct Config {
  std::string Addr = "0.0.0.0:8091";
  std::string ModelDir;             // default: "models" beside the executable
  std::string ModelSize = "ultra";  // never read from the environment
  int64_t MaxBytes = 33554432;
  std::string DetModel;
  std::string RecModel;
  std::string RecKeys;
  std::string RecModelLatin;
  std::string RecKeysLatin;
  std::string DocOriModel;
  std::string TextlineOriModel;
  std::string DocUnwarpModel;
  bool UseDocOrientationClassify = false;
  bool UseDocUnwarping = false;
  bool UseTextlineOrientation = false;
  std::string ParseLanguage = "chinese";
  std::string DetLimitType = "min";
  int64_t DetLimitLen = 1600;
  double DetThresh = 0.15;
  double DetBoxThresh = 0.3;
  double DetUnclipRatio = 1.5;
  int64_t DetMinSize = 3;
  int64_t DetBoxPad = 2;
  bool UseGPU = false;  // read, without effect: inference runs on the CPU
  int64_t Threads = 1;
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(60);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(120);
  std::string LogDir;
  int64_t MaxInflight = 1;
  int64_t MaxRequests = 0;
  std::string PackPassword;  // never logged or shown
};

// Reads every OCR_ setting from the environment. Never fails: an unset,
// blank or unparsable value gives the field its default.
Config loadConfig();

}  // namespace glyphd
