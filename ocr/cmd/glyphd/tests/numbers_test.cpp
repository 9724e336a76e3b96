/*
 * Table tests for scanInt, scanFloat and parseDuration. Each case gives an input and either the
 * expected value or nullopt where the call must return nothing. The two scanners take the longest
 * numeric prefix and ignore what follows it, while parseDuration must use up its whole input.
 */
#include "numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace glyphd {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct IntCase {
  const char* text;
  // nullopt marks input for which scanInt must return no value.
  std::optional<int64_t> want;  // nullopt: the scan fails
};

TEST(Numbers, IntegerScanTakesLeadingDigitsOnly) {
  // Leading spaces, including a no-break space, are skipped, and one sign is allowed. Only decimal
  // digits count, so "0x10" gives 0 and "1_000" gives 1. Values outside int64 fail rather than
  // clamp, but leading zeros do not count against the range.
  const IntCase cases[] = {
      {"12abc", 12}, {"0x10", 0}, {"1_000", 1}, {"12.9", 12}, {"+7", 7}, {"-3", -3},
      {" 7", 7}, {"\u00A07", 7}, {"abc", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt},
      {"", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"00000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    auto got = scanInt(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
}

struct FloatCase {
  const char* text;
  std::optional<double> want;  // nullopt: the scan fails
};

TEST(Numbers, FloatScan) {
  const double inf = std::numeric_limits<double>::infinity();
  // A prefix that starts a number but cannot finish one, such as "1.5e", fails instead of falling
  // back to "1.5". Underflow gives 0, while overflow and a binary exponent that overflows both
  // fail. Hexadecimal is accepted only with a 'p' exponent.
  const FloatCase cases[] = {
      {"0.25", 0.25}, {".5", 0.5}, {"5.", 5}, {"1e-1", 0.1}, {"0.3abc", 0.3}, {"1,5", 1},
      {"-2.5E+2", -250}, {"+3", 3}, {"1e-400", 0}, {"Inf", inf}, {"-Inf", -inf},
      {"+infinity", inf}, {"1e5p3", 1e5},
      // Binary exponents, and hexadecimal only with one.
      {"1p3", 8}, {"1P3", 8}, {"1.5p-1", 0.75}, {"1p+2", 4}, {"0x1p-2", 0.25}, {"-0X1.8P1", -3},
      {"0x10", std::nullopt}, {"0x1e5", std::nullopt}, {"0xp1", std::nullopt}, {"1p", std::nullopt},
      {"1p2000", std::nullopt}, {"0x1p2000", std::nullopt},
      // Taken in, but not a number.
      {"1.5e", std::nullopt}, {"2.5eV", std::nullopt}, {"1_000", std::nullopt}, {"1p1_0", std::nullopt},
      {"abc", std::nullopt}, {".", std::nullopt}, {"-", std::nullopt}, {"e5", std::nullopt},
      {"1e400", std::nullopt}, {"-1e400", std::nullopt}, {"+nan", std::nullopt}, {"na", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = scanFloat(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  // NaN is checked apart from the table because NaN never compares equal; any case is accepted and
  // trailing text is allowed, while "+nan" above fails.
  for (const char* nan : {"NaN", "nan", "NAN", "nanx"}) {
    auto got = scanFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
}

struct DurationCase {
  const char* text;
  std::optional<nanoseconds> want;  // nullopt: not a duration
};

TEST(Numbers, DurationParse) {
  // A bare number is refused unless it is a single zero with an optional sign, so "00" fails.
  // Units are case-sensitive, both micro signs are accepted, and extra fraction digits are
  // dropped. The range ends at INT64_MAX nanoseconds: 2562047h is about 9.2234e18 ns and fits,
  // while 2562048h does not.
  const DurationCase cases[] = {
      {"90s", 90s}, {"1m30s", 90s}, {"1.5m", 90s}, {"0", 0s}, {"-0", 0s}, {"+0", 0s}, {"-5s", -5s},
      {"1h30m", 90min}, {"1.5h", 90min}, {"300ms", 300ms}, {"+2s", 2s}, {"1s1s", 2s}, {"1.s", 1s},
      {".5s", 500ms}, {"1us", 1us}, {"1\u00B5s", 1us}, {"1\u03BCs", 1us}, {"7ns", 7ns},
      {"1.0000000000000000000000001s", 1s},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)}, {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", std::chrono::hours(2562047)},
      {"60", std::nullopt}, {"60 s", std::nullopt}, {"5sec", std::nullopt}, {"1h 2m", std::nullopt},
      {"s", std::nullopt}, {".s", std::nullopt}, {"", std::nullopt}, {"-", std::nullopt},
      {"00", std::nullopt}, {"1S", std::nullopt}, {"1s ", std::nullopt},
      {"9223372036854775808ns", std::nullopt}, {"2562048h", std::nullopt},
      {"99999999999999999999s", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseDuration(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(got->count(), c.want->count()) << c.text;
    }
  }
}

}  // namespace
}  // namespace glyphd
