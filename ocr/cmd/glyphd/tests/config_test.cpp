/*
 * Tests loadConfig, which reads the OCR_ environment variables into a Config, and capThreads,
 * which limits the thread count. Each case first removes every OCR_ variable from the process, so
 * that settings from the host or from an earlier case cannot leak in. It then sets a single
 * variable and loads a fresh Config. One table covers the parsing rules for text, integers,
 * floats, durations and flags. A second table passes the CPU count straight to capThreads and
 * checks both the stored value and the optional log line.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "paths.h"

// POSIX leaves the declaration of environ to the program; it lists NAME=value entries and ends in
// a null pointer.
extern char** environ;

namespace glyphd {
namespace {

using namespace std::chrono_literals;

// Every OCR_ variable removed, so that the host's settings cannot leak in.
void clearOcrEnvironment() {
  // Names are gathered first and removed in a second loop, since unsetenv alters the array being
  // walked.
  std::vector<std::string> names;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    // An entry with no '=' gives npos to substr, which keeps the whole entry as the name.
    if (entry.starts_with("OCR_")) names.push_back(entry.substr(0, entry.find('=')));
  }
  for (const auto& name : names) unsetenv(name.c_str());
}

TEST(Config, DefaultsWithNothingSet) {
  clearOcrEnvironment();
  Config c = loadConfig();
  EXPECT_EQ(c.addr, "0.0.0.0:8091");
  // The model directory defaults to "models" beside the running executable, not the working
  // directory.
  EXPECT_EQ(c.modelDir, dirName(exePath()) + "/models");
  EXPECT_EQ(c.modelSize, "ultra");
  // 33554432 bytes is 32 MiB.
  EXPECT_EQ(c.maxBytes, 33554432);
  // Every path, plus the password, is empty unless set.
  for (const std::string* path : {&c.detModel, &c.recModel, &c.recKeys, &c.recModelLatin, &c.recKeysLatin,
                                  &c.docOriModel, &c.textlineOriModel, &c.docUnwarpModel, &c.logDir,
                                  &c.packPassword}) {
    EXPECT_EQ(*path, "");
  }
  EXPECT_FALSE(c.useDocOrientationClassify || c.useDocUnwarping || c.useTextlineOrientation || c.useGPU);
  EXPECT_EQ(c.parseLanguage, "chinese");
  EXPECT_EQ(c.detLimitType, "min");
  EXPECT_EQ(c.detLimitLen, 1600);
  EXPECT_EQ(c.detThresh, 0.15);
  EXPECT_EQ(c.detBoxThresh, 0.3);
  EXPECT_EQ(c.detUnclipRatio, 1.5);
  EXPECT_EQ(c.detMinSize, 3);
  EXPECT_EQ(c.detBoxPad, 2);
  EXPECT_EQ(c.readTimeout, 60s);
  EXPECT_EQ(c.writeTimeout, 120s);
  EXPECT_EQ(c.maxInflight, 1);
  EXPECT_EQ(c.maxRequests, 0);

  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  // The default is a third of the CPUs in this process's affinity mask, at least one: 8 CPUs give
  // 2, and 2 CPUs give 0, raised to 1.
  EXPECT_EQ(c.threads, std::max(CPU_COUNT(&set) / 3, 1));
}

struct SettingCase {
  const char* variable;
  const char* value;
  std::function<bool(const Config&)> holds;
  const char* expect;  // what `holds` checks, for the failure message
};

TEST(Config, SettingsAreReadByTheirRules) {
  const double inf = std::numeric_limits<double>::infinity();
  // Worked outcomes: "12abc" gives 12 and "0x10" gives 0, as reading stops at the first non-digit.
  // 2^63 overflows int64, so the default stays. "1,5" reads as 1, while "1e400" is beyond double
  // and keeps 0.15. "1m30s" gives 90 seconds, but "60" has no unit and "1h 2m" holds a space, so
  // both keep the default. OCR_MODEL_SIZE has no effect at all.
  const SettingCase cases[] = {
      // Text: trimmed, blank means default, otherwise as given.
      {"OCR_ADDR", "   ", [](auto& c) { return c.addr == "0.0.0.0:8091"; }, "blank -> default"},
      {"OCR_ADDR", " \t127.0.0.1:9000\u3000", [](auto& c) { return c.addr == "127.0.0.1:9000"; }, "trimmed"},
      {"OCR_MODEL_DIR", "./a/../models/", [](auto& c) { return c.modelDir == "./a/../models/"; }, "kept as given"},
      {"OCR_PARSE_LANGUAGE", "Latin", [](auto& c) { return c.parseLanguage == "Latin"; }, "case kept"},
      {"OCR_PACK_PASSWORD", " s3cret ", [](auto& c) { return c.packPassword == "s3cret"; }, "password"},
      {"OCR_REC_KEYS", "/k/dict.txt", [](auto& c) { return c.recKeys == "/k/dict.txt"; }, "keys path"},
      {"OCR_MODEL_SIZE", "mobile", [](auto& c) { return c.modelSize == "ultra"; }, "size not read"},
      // Integers: "%d" with trailing text ignored.
      {"OCR_MAX_BYTES", "12abc", [](auto& c) { return c.maxBytes == 12; }, "12"},
      {"OCR_MAX_BYTES", "9223372036854775807", [](auto& c) { return c.maxBytes == INT64_MAX; }, "max"},
      {"OCR_MAX_BYTES", "9223372036854775808", [](auto& c) { return c.maxBytes == 33554432; }, "default"},
      {"OCR_DET_LIMIT_LEN", "0x10", [](auto& c) { return c.detLimitLen == 0; }, "0"},
      {"OCR_DET_MIN_SIZE", "-3", [](auto& c) { return c.detMinSize == -3; }, "-3"},
      {"OCR_DET_BOX_PAD", "-", [](auto& c) { return c.detBoxPad == 2; }, "default"},
      {"OCR_MAX_INFLIGHT", "0", [](auto& c) { return c.maxInflight == 0; }, "0 stored"},
      {"OCR_MAX_REQUESTS", "+7", [](auto& c) { return c.maxRequests == 7; }, "7"},
      {"OCR_THREADS", "0", [](auto& c) { return c.threads == 0; }, "0 replaces the CPU default"},
      {"OCR_THREADS", "abc", [](auto& c) { return c.threads >= 1; }, "CPU default"},
      // Floats.
      {"OCR_DET_THRESH", ".5", [](auto& c) { return c.detThresh == 0.5; }, "0.5"},
      {"OCR_DET_THRESH", "1,5", [](auto& c) { return c.detThresh == 1; }, "1"},
      {"OCR_DET_THRESH", "1e400", [](auto& c) { return c.detThresh == 0.15; }, "default"},
      {"OCR_DET_BOX_THRESH", "NaN", [](auto& c) { return std::isnan(c.detBoxThresh); }, "NaN"},
      {"OCR_DET_UNCLIP_RATIO", "-Inf", [inf](auto& c) { return c.detUnclipRatio == -inf; }, "-Inf"},
      {"OCR_DET_UNCLIP_RATIO", "1_000", [](auto& c) { return c.detUnclipRatio == 1.5; }, "default"},
      // Durations: the whole value must be one.
      {"OCR_READ_TIMEOUT", " 1m30s ", [](auto& c) { return c.readTimeout == 90s; }, "90s"},
      {"OCR_READ_TIMEOUT", "60", [](auto& c) { return c.readTimeout == 60s; }, "default"},
      {"OCR_WRITE_TIMEOUT", "-5s", [](auto& c) { return c.writeTimeout == -5s; }, "-5s"},
      {"OCR_WRITE_TIMEOUT", "1h 2m", [](auto& c) { return c.writeTimeout == 120s; }, "default"},
      // Flags: exactly "1".
      {"OCR_USE_DOC_ORI", " 1 ", [](auto& c) { return c.useDocOrientationClassify; }, "true"},
      {"OCR_USE_DOC_UNWARP", "1", [](auto& c) { return c.useDocUnwarping; }, "true"},
      {"OCR_USE_TEXTLINE_ORI", "1", [](auto& c) { return c.useTextlineOrientation; }, "true"},
      {"OCR_USE_GPU", "1", [](auto& c) { return c.useGPU; }, "true"},
      {"OCR_USE_TEXTLINE_ORI", "true", [](auto& c) { return !c.useTextlineOrientation; }, "false"},
      {"OCR_USE_TEXTLINE_ORI", "01", [](auto& c) { return !c.useTextlineOrientation; }, "false"},
      {"OCR_USE_TEXTLINE_ORI", "1.0", [](auto& c) { return !c.useTextlineOrientation; }, "false"},
  };
  // Clearing before every case means each load sees only the one variable being tested.
  for (const auto& c : cases) {
    clearOcrEnvironment();
    setenv(c.variable, c.value, 1);
    EXPECT_TRUE(c.holds(loadConfig())) << c.variable << "=\"" << c.value << "\" should give " << c.expect;
  }
}

// The limit is 4 threads per CPU, at most 256 in all. 8 CPUs allow 32, 1 allows 4, and 64 allow
// exactly 256, so 257 is cut. 1024 CPUs would allow 4096, still capped at 256. Values at or below
// the limit, zero and negatives included, are kept, and no line is returned for them.
TEST(Config, ThreadsAreCutToWhatTheMachineServes) {
  // Shared tail of the expected line for the 8-CPU cases.
  const std::string why = ": at most 4 threads per available CPU (CPUs: 8) and 256 in all";
  struct Case {
    int64_t cpus, threads, kept;
    std::optional<std::string> line;
  } cases[] = {
      {8, 100000, 32, "OCR_THREADS=100000 cut to 32" + why},
      {8, INT64_MAX, 32, "OCR_THREADS=9223372036854775807 cut to 32" + why},
      {8, 33, 32, "OCR_THREADS=33 cut to 32" + why},
      {8, 32, 32, std::nullopt},
      {8, 1, 1, std::nullopt},
      {8, 0, 0, std::nullopt},  // stands for a fixed small count
      {8, INT64_MIN, INT64_MIN, std::nullopt},
      {1, 5, 4, "OCR_THREADS=5 cut to 4: at most 4 threads per available CPU (CPUs: 1) and 256 in all"},
      {64, 257, 256, "OCR_THREADS=257 cut to 256: at most 4 threads per available CPU (CPUs: 64) and 256 in all"},
      {1024, 1000, 256, "OCR_THREADS=1000 cut to 256: at most 4 threads per available CPU (CPUs: 1024) and 256 in all"},
  };
  for (const auto& c : cases) {
    // A default Config with only the thread count changed, so the result depends on threads and
    // the given CPU count alone.
    Config cfg;
    cfg.threads = c.threads;
    EXPECT_EQ(capThreads(cfg, c.cpus), c.line) << c.threads << " threads on " << c.cpus << " CPUs";
    EXPECT_EQ(cfg.threads, c.kept) << c.threads << " threads on " << c.cpus << " CPUs";
  }
  // The default is a third of the CPUs: never cut.
  clearOcrEnvironment();
  // Loaded with nothing set, so threads holds the CPU default.
  Config cfg = loadConfig();
  EXPECT_EQ(capThreads(cfg, availableCpus()), std::nullopt);
}

}  // namespace
}  // namespace glyphd
