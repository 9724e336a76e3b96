/*
 * Checks readFile and fileExists on a large file, a pipe, an empty file, missing paths, a
 * directory and an unreadable file, asserting how the outcome's bytes and error combine in each
 * case.
 */
#include "files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "support/scratch_dir.h"

namespace glyphd {
namespace {

TEST(Files, ReadFileTellsMissingApart) {
  testing::ScratchDir dir;
  std::string big(300000, 'x');
  // One differing byte deep in the data shows the content comes back whole and in order, not just
  // at the right length.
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
  // Opening a FIFO for writing blocks until a reader opens it, so the writer needs its own thread
  // while readFile reads.
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << big; });
  r = readFile(fifo);
  writer.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::string(r.bytes->begin(), r.bytes->end()), big);

  r = readFile(dir / "empty");
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.bytes.has_value() && r.bytes->empty());

  // The last path goes through a regular file as if it were a directory, and still counts as not
  // found.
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

  // With mode 0 the open fails without the file being missing, so the error is not notFound and
  // there are no bytes.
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
