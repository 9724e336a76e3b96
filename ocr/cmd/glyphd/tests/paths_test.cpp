/*
 * Checks the lexical path helpers and the executable's own location. cleanFilePath folds "." and
 * ".." and repeated slashes, with "." for empty input. dirName drops the last element. joinPath
 * cleans its result. exePath is absolute and names this test binary.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace glyphd {
namespace {

TEST(Paths, CleanDirNameAndJoin) {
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
  // The join is cleaned: "./m/../models" plus "dict.txt" becomes "models/dict.txt".
  EXPECT_EQ(joinPath("./m/../models", "dict.txt"), "models/dict.txt");
  EXPECT_EQ(joinPath("", "fwdata.bin"), "fwdata.bin");
  EXPECT_EQ(joinPath("", ""), "");
}

TEST(Paths, ExecutablePathIsThisProgram) {
  std::string exe = exePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  // The test binary is named paths_test, so the resolved path must end with it. exeDir is
  // everything before the last slash.
  EXPECT_TRUE(exe.ends_with("/paths_test")) << exe;
  EXPECT_EQ(exeDir(), exe.substr(0, exe.rfind('/')));
}

}  // namespace
}  // namespace glyphd
