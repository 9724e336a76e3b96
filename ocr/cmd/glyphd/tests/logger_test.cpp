/*
 * Checks that the log prefix is a date and time followed by a space, and that a Logger redirected
 * to a pipe keeps each line whole when eight threads log at once.
 */
#include "logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace glyphd {
namespace {

// Stops at end of file, once every write end is closed; a read error also just ends the data.
std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(Logger, PrefixIsDateAndTime) {
  EXPECT_TRUE(std::regex_match(logPrefix(0), std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")));
}

TEST(Logger, WholeLinesFromConcurrentWriters) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string out;
  // Drains the pipe while the writers run, so they never stall on a full pipe.
  std::thread reader([&] { out = readAll(fds[0]); });
  {
    Logger logger;
    logger.redirect(fds[1]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
      writers.emplace_back([&logger, t] {
        for (int i = 0; i < 200; ++i) logger.log("writer={} line={} {}", t, i, std::string(100, 'x'));
      });
    for (auto& w : writers) w.join();
    // The text already ends in a line feed, so no second one may follow; an empty line would fail
    // the match below.
    logger.write("ends with its own line feed\n");
  }  // closes the pipe's write end
  reader.join();
  ::close(fds[0]);

  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (writer=\d line=\d+ x{100}|ends with its own line feed))");
  size_t count = 0, start = 0;
  // Expects 8 × 200 log lines plus the one from write, 1601 in all; start reaching out.size()
  // shows no partial line trails.
  for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1, ++count)
    EXPECT_TRUE(std::regex_match(out.substr(start, nl - start), line)) << out.substr(start, nl - start);
  EXPECT_EQ(count, 8u * 200 + 1);
  EXPECT_EQ(start, out.size());
}

}  // namespace
}  // namespace glyphd
