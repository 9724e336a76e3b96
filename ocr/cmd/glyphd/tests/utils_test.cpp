/*
 * Checks that the environment readers trim Unicode white space at both ends, keep inner spaces,
 * and fall back to the default when a variable is unset, blank or unparsable.
 */
#include "utils.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace glyphd {
namespace {

using namespace std::chrono_literals;

TEST(Utils, EnvReadersTrimAndFallBack) {
  // The trailing U+00A0 goes, but the space between the letters stays.
  setenv("GLYPHD_T_TEXT", " \t\u3000a b\u00A0\n", 1);
  EXPECT_EQ(envOr("GLYPHD_T_TEXT", "def"), "a b");
  // Only white space (U+2003 lies in U+2000 to U+200A) trims to nothing, which counts as unset.
  setenv("GLYPHD_T_TEXT", "\u2003 \r", 1);
  EXPECT_EQ(envOr("GLYPHD_T_TEXT", "def"), "def");
  unsetenv("GLYPHD_T_TEXT");
  EXPECT_EQ(envOr("GLYPHD_T_TEXT", "def"), "def");

  setenv("GLYPHD_T_NUM", " 12abc ", 1);
  EXPECT_EQ(envInt("GLYPHD_T_NUM", 5), 12);
  EXPECT_EQ(envDouble("GLYPHD_T_NUM", 0.5), 12);
  // The same text must scan as a number but not parse as a duration.
  EXPECT_EQ(envDuration("GLYPHD_T_NUM", 3s), 3s);
  setenv("GLYPHD_T_NUM", "abc", 1);
  EXPECT_EQ(envInt("GLYPHD_T_NUM", 5), 5);
  EXPECT_EQ(envDouble("GLYPHD_T_NUM", 0.5), 0.5);
  setenv("GLYPHD_T_NUM", "\u3000 90s\t", 1);
  EXPECT_EQ(envDuration("GLYPHD_T_NUM", 3s), 90s);
}

}  // namespace
}  // namespace glyphd
