// The process logger: one line per message, "YYYY/MM/DD HH:MM:SS message",
// local time, no level words. Safe to call from any thread; each line goes
// out in a single write, so lines from concurrent callers never mix.
#pragma once

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

namespace glyphd {

class Logger {
 public:
  // Logs to standard output until redirected.
  Logger() = default;
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Sends every later line to the file descriptor `fd` (owned from now on)
  // instead of standard output.
  void redirect(int fd);

  // Writes one line: the date and time, a blank, the message, and a line
  // feed unless the message already ends with one. A line that cannot be
  // written is dropped.
  void write(std::string_view message);

  template <typename... Args>
  void log(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  std::mutex mu_;
  int fd_ = 1;
};

// Formats the local time `t` (seconds since the epoch) as the line prefix
// "YYYY/MM/DD HH:MM:SS ".
std::string logPrefix(long long t);

}  // namespace glyphd
