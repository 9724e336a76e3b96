#include "config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "utils.h"

extern char** environ;

namespace glyphd {
namespace {

using namespace std::chrono_literals;

// Every OCR_ variable removed, so that the host's settings cannot leak in.
void clearOcrEnvironment() {
  std::vector<std::string> names;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    if (entry.starts_with("OCR_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) unsetenv(name.c_str());
}

TEST(Config, DefaultsWithNothingSet) {
  clearOcrEnvironment();
  Config c = loadConfig();
  EXPECT_EQ(c.Addr, "0.0.0.0:8091");
  EXPECT_EQ(c.ModelDir, dirName(exePath()) + "/models");
  EXPECT_EQ(c.ModelSize, "ultra");
  EXPECT_EQ(c.MaxBytes, 33554432);
  for (const std::string* path : {&c.DetModel, &c.RecModel, &c.RecKeys, &c.RecModelLatin, &c.RecKeysLatin,
                                  &c.DocOriModel, &c.TextlineOriModel, &c.DocUnwarpModel, &c.LogDir,
                                  &c.PackPassword}) {
    EXPECT_EQ(*path, "");
  }
  EXPECT_FALSE(c.UseDocOrientationClassify || c.UseDocUnwarping || c.UseTextlineOrientation || c.UseGPU);
  EXPECT_EQ(c.ParseLanguage, "chinese");
  EXPECT_EQ(c.DetLimitType, "min");
  EXPECT_EQ(c.DetLimitLen, 1600);
  EXPECT_EQ(c.DetThresh, 0.15);
  EXPECT_EQ(c.DetBoxThresh, 0.3);
  EXPECT_EQ(c.DetUnclipRatio, 1.5);
  EXPECT_EQ(c.DetMinSize, 3);
  EXPECT_EQ(c.DetBoxPad, 2);
  EXPECT_EQ(c.ReadTimeout, 60s);
  EXPECT_EQ(c.WriteTimeout, 120s);
  EXPECT_EQ(c.MaxInflight, 1);
  EXPECT_EQ(c.MaxRequests, 0);

  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(c.Threads, std::max(CPU_COUNT(&set) / 3, 1));
}

struct SettingCase {
  const char* variable;
  const char* value;
  std::function<bool(const Config&)> holds;
  const char* expect;  // what `holds` checks, for the failure message
};

TEST(Config, SettingsAreReadByTheirRules) {
  const double inf = std::numeric_limits<double>::infinity();
  const SettingCase cases[] = {
      // Text: trimmed, blank means default, otherwise as given.
      {"OCR_ADDR", "   ", [](auto& c) { return c.Addr == "0.0.0.0:8091"; }, "blank -> default"},
      {"OCR_ADDR", " \t127.0.0.1:9000\u3000", [](auto& c) { return c.Addr == "127.0.0.1:9000"; }, "trimmed"},
      {"OCR_MODEL_DIR", "./a/../models/", [](auto& c) { return c.ModelDir == "./a/../models/"; }, "kept as given"},
      {"OCR_PARSE_LANGUAGE", "Latin", [](auto& c) { return c.ParseLanguage == "Latin"; }, "case kept"},
      {"OCR_PACK_PASSWORD", " s3cret ", [](auto& c) { return c.PackPassword == "s3cret"; }, "password"},
      {"OCR_REC_KEYS", "/k/dict.txt", [](auto& c) { return c.RecKeys == "/k/dict.txt"; }, "keys path"},
      {"OCR_MODEL_SIZE", "mobile", [](auto& c) { return c.ModelSize == "ultra"; }, "size not read"},
      // Integers: "%d" with trailing text ignored.
      {"OCR_MAX_BYTES", "12abc", [](auto& c) { return c.MaxBytes == 12; }, "12"},
      {"OCR_MAX_BYTES", "9223372036854775807", [](auto& c) { return c.MaxBytes == INT64_MAX; }, "max"},
      {"OCR_MAX_BYTES", "9223372036854775808", [](auto& c) { return c.MaxBytes == 33554432; }, "default"},
      {"OCR_DET_LIMIT_LEN", "0x10", [](auto& c) { return c.DetLimitLen == 0; }, "0"},
      {"OCR_DET_MIN_SIZE", "-3", [](auto& c) { return c.DetMinSize == -3; }, "-3"},
      {"OCR_DET_BOX_PAD", "-", [](auto& c) { return c.DetBoxPad == 2; }, "default"},
      {"OCR_MAX_INFLIGHT", "0", [](auto& c) { return c.MaxInflight == 0; }, "0 stored"},
      {"OCR_MAX_REQUESTS", "+7", [](auto& c) { return c.MaxRequests == 7; }, "7"},
      {"OCR_THREADS", "0", [](auto& c) { return c.Threads == 0; }, "0 replaces the CPU default"},
      {"OCR_THREADS", "abc", [](auto& c) { return c.Threads >= 1; }, "CPU default"},
      // Floats.
      {"OCR_DET_THRESH", ".5", [](auto& c) { return c.DetThresh == 0.5; }, "0.5"},
      {"OCR_DET_THRESH", "1,5", [](auto& c) { return c.DetThresh == 1; }, "1"},
      {"OCR_DET_THRESH", "1e400", [](auto& c) { return c.DetThresh == 0.15; }, "default"},
      {"OCR_DET_BOX_THRESH", "NaN", [](auto& c) { return std::isnan(c.DetBoxThresh); }, "NaN"},
      {"OCR_DET_UNCLIP_RATIO", "-Inf", [inf](auto& c) { return c.DetUnclipRatio == -inf; }, "-Inf"},
      {"OCR_DET_UNCLIP_RATIO", "1_000", [](auto& c) { return c.DetUnclipRatio == 1.5; }, "default"},
      // Durations: the whole value must be one.
      {"OCR_READ_TIMEOUT", " 1m30s ", [](auto& c) { return c.ReadTimeout == 90s; }, "90s"},
      {"OCR_READ_TIMEOUT", "60", [](auto& c) { return c.ReadTimeout == 60s; }, "default"},
      {"OCR_WRITE_TIMEOUT", "-5s", [](auto& c) { return c.WriteTimeout == -5s; }, "-5s"},
      {"OCR_WRITE_TIMEOUT", "1h 2m", [](auto& c) { return c.WriteTimeout == 120s; }, "default"},
      // Flags: exactly "1".
      {"OCR_USE_DOC_ORI", " 1 ", [](auto& c) { return c.UseDocOrientationClassify; }, "true"},
      {"OCR_USE_DOC_UNWARP", "1", [](auto& c) { return c.UseDocUnwarping; }, "true"},
      {"OCR_USE_TEXTLINE_ORI", "1", [](auto& c) { return c.UseTextlineOrientation; }, "true"},
      {"OCR_USE_GPU", "1", [](auto& c) { return c.UseGPU; }, "true"},
      {"OCR_USE_TEXTLINE_ORI", "true", [](auto& c) { return !c.UseTextlineOrientation; }, "false"},
      {"OCR_USE_TEXTLINE_ORI", "01", [](auto& c) { return !c.UseTextlineOrientation; }, "false"},
      {"OCR_USE_TEXTLINE_ORI", "1.0", [](auto& c) { return !c.UseTextlineOrientation; }, "false"},
  };
  for (const auto& c : cases) {
    clearOcrEnvironment();
    setenv(c.variable, c.value, 1);
    EXPECT_TRUE(c.holds(loadConfig())) << c.variable << "=\"" << c.value << "\" should give " << c.expect;
  }
}

}  // namespace
}  // namespace glyphd
