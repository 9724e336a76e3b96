/*
 * Writes time-prefixed log lines to a descriptor guarded by a mutex. write builds the whole line
 * before taking the lock, then loops over partial writes while holding it. Descriptors 0 to 2 are
 * never closed, either by redirect or by the destructor.
 */
#include "logger.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace glyphd {

Logger::~Logger() {
  if (fd_ > 2) ::close(fd_);
}

void Logger::redirect(int fd) {
  std::lock_guard lock(mu_);
  if (fd_ > 2) ::close(fd_);
  fd_ = fd;
}

std::string logPrefix(long long t) {
  time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void Logger::write(std::string_view message) {
  std::string line = logPrefix(static_cast<long long>(::time(nullptr)));
  line.append(message);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(mu_);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    // A write interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // dropped without notice
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace glyphd
