#include "utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <thread>
#include <limits>

#include "support/scratch_dir.h"

namespace glyphd {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

struct IntCase {
  const char* text;
  std::optional<int64_t> want;  // nullopt: the scan fails
};

TEST(Utils, IntegerScanTakesLeadingDigitsOnly) {
  const IntCase cases[] = {
      {"12abc", 12}, {"0x10", 0}, {"1_000", 1}, {"12.9", 12}, {"+7", 7}, {"-3", -3},
      {" 7", 7}, {"\u00A07", 7}, {"abc", std::nullopt}, {"-", std::nullopt}, {"+-5", std::nullopt},
      {"", std::nullopt}, {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt}, {"-9223372036854775809", std::nullopt},
      {"00000000000000000000042", 42},
  };
  for (const auto& c : cases) {
    auto got = fmtSscanfInt(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
    EXPECT_EQ(fmtSscanfInt64(c.text).has_value(), c.want.has_value()) << c.text;
  }
}

struct FloatCase {
  const char* text;
  std::optional<double> want;  // nullopt: the scan fails
};

TEST(Utils, FloatScan) {
  const double inf = std::numeric_limits<double>::infinity();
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

TEST(Utils, DurationParse) {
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

TEST(Utils, EnvReadersTrimAndFallBack) {
  setenv("GLYPHD_T_TEXT", " \t\u3000a b\u00A0\n", 1);
  EXPECT_EQ(envOr("GLYPHD_T_TEXT", "def"), "a b");
  setenv("GLYPHD_T_TEXT", "\u2003 \r", 1);
  EXPECT_EQ(envOr("GLYPHD_T_TEXT", "def"), "def");
  unsetenv("GLYPHD_T_TEXT");
  EXPECT_EQ(envOr("GLYPHD_T_TEXT", "def"), "def");

  setenv("GLYPHD_T_NUM", " 12abc ", 1);
  EXPECT_EQ(envInt("GLYPHD_T_NUM", 5), 12);
  EXPECT_EQ(envInt64("GLYPHD_T_NUM", 5), 12);
  EXPECT_EQ(envFloat64("GLYPHD_T_NUM", 0.5), 12);
  EXPECT_EQ(envDuration("GLYPHD_T_NUM", 3s), 3s);
  setenv("GLYPHD_T_NUM", "abc", 1);
  EXPECT_EQ(envInt("GLYPHD_T_NUM", 5), 5);
  EXPECT_EQ(envFloat64("GLYPHD_T_NUM", 0.5), 0.5);
  setenv("GLYPHD_T_NUM", "\u3000 90s\t", 1);
  EXPECT_EQ(envDuration("GLYPHD_T_NUM", 3s), 90s);
}

TEST(Utils, TrimSpaceIsUnicodeAware) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F\u3000x y\u3000", "x y"},
      {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // zero-width space and BOM are not white space
      {"\xff x \xa0", "\xff x \xa0"},      // broken UTF-8 is never white space
      {"\xc2", "\xc2"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(Utils, LowerCaseUsesSimpleMapping) {
  struct {
    std::string_view in, want;
  } cases[] = {
      {"Chinese", "chinese"},
      {"\u00C4\u00D6\u00DC", "\u00E4\u00F6\u00FC"},
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // no final-sigma rule
      {"\u0130", "i"},                                // dotted capital I: one character
      {"\u212A", "k"},                                // Kelvin sign
      {"\u1E9E", "\u00DF"},
      {"\u4E2D\u6587", "\u4E2D\u6587"},
      {"\xff" "A\xe4", "\xff" "a\xe4"},               // broken bytes kept
  };
  for (const auto& c : cases) EXPECT_EQ(toLowerUnicode(c.in), c.want) << c.in;
}

TEST(Utils, Paths) {
  struct {
    std::string_view in, clean, dir;
  } cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/a", "/a", "/"},
      {"/", "/", "/"},
      {"a/b/../c/./d/", "a/c/d", "a/c/d"},
      {"../../x", "../../x", "../.."},
      {"/../x//y", "/x/y", "/x"},
      {"/opt/glyphd/bin/glyphd", "/opt/glyphd/bin/glyphd", "/opt/glyphd/bin"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanFilePath(c.in), c.clean) << c.in;
    EXPECT_EQ(dirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(joinPath("/opt/bin/", "models"), "/opt/bin/models");
  EXPECT_EQ(joinPath("./m/../models", "dict.txt"), "models/dict.txt");
  EXPECT_EQ(joinPath("", "fwdata.bin"), "fwdata.bin");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(Utils, ExecutablePathIsThisProgram) {
  std::string exe = exePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_TRUE(exe.ends_with("/utils_test")) << exe;
  EXPECT_EQ(exeDir(), exe.substr(0, exe.rfind('/')));
}

TEST(Utils, ReadFileTellsMissingApart) {
  testing::ScratchDir dir;
  std::string big(300000, 'x');
  big[12345] = 'y';
  dir.write("big", big);
  dir.write("empty", "");
  std::string plain = dir.write("plain", "p");

  ReadOutcome r = readFile(dir / "big");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r.bytes->begin(), r.bytes->end()), big);
  // A pipe has no size to go by: the buffer grows as the bytes come.
  std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << big; });
  r = readFile(fifo);
  writer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r.bytes->begin(), r.bytes->end()), big);

  r = readFile(dir / "empty");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.bytes.has_value() && r.bytes->empty());

  for (std::string missing : {dir / "none", dir / "none/x", plain + "/x"}) {
    r = readFile(missing);
    ASSERT_FALSE(r.ok()) << missing;
    EXPECT_TRUE(r.error->notFound()) << missing;
    EXPECT_FALSE(r.bytes.has_value());
    EXPECT_NE(r.error->message.find(missing), std::string::npos) << r.error->message;
  }

  // A directory opens but cannot be read: not "not found", bytes present.
  r = readFile(dir.path());
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error->notFound());
  EXPECT_TRUE(r.bytes.has_value());

  EXPECT_TRUE(fileExists(dir.path()));
  EXPECT_TRUE(fileExists(plain));
  EXPECT_FALSE(fileExists(dir / "none"));

  if (geteuid() != 0) {  // root reads anything
    chmod(plain.c_str(), 0);
    r = readFile(plain);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error->notFound());
    EXPECT_FALSE(r.bytes.has_value());
  }
}

}  // namespace
}  // namespace glyphd
