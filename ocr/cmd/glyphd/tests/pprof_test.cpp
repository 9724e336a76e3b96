#include "pprof.h"

#include <gtest/gtest.h>

namespace glyphd {
namespace {

using namespace std::chrono_literals;

// However long a profile is asked for, it holds the process-wide profiler
// for at most the maximum.
TEST(Pprof, ProfileDurationIsCapped) {
  struct Case {
    std::string seconds;
    std::chrono::seconds want;
  } cases[] = {
      {"", 30s},     {"abc", 30s},     {"0", 30s},      {"-5", 30s},    {"1.5", 30s},
      {"5s", 30s},   {"1", 1s},        {"300", 300s},   {"301", 300s},  {"999999", 300s},
      {"99999999999999999999999", 300s}, {"-99999999999999999999999", 30s},
  };
  for (const auto& c : cases) EXPECT_EQ(profileDuration(c.seconds), c.want) << c.seconds;
  EXPECT_EQ(kMaxProfileDuration, 300s) << "README names the maximum";
}

}  // namespace
}  // namespace glyphd
