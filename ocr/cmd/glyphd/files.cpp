/*
 * Carries out the file helpers with POSIX calls. unnamedTempFile tries an unnamed O_TMPFILE file
 * first and falls back to a mkostemp file that is unlinked at once. readFile opens the path, takes
 * a size hint from fstat and lets readToEnd pull the bytes through a read callback. It turns errno
 * into an Error whose kind tells a missing path apart from other failures.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace glyphd {

bool fileExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

Result<int> unnamedTempFile(std::string_view prefix) {
  const char* env = std::getenv("TMPDIR");
  std::string dir = env && *env ? env : "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string path = dir + "/" + std::string(prefix) + "-XXXXXX";
    fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(path.c_str());
  }
  if (fd < 0) return fail("create temporary file in " + dir + ": " + std::strerror(errno));
  return fd;
}

ReadOutcome readFile(const std::string& path) {
  auto sysError = [&](const char* op, int err) {
    ErrorKind kind = (err == ENOENT || err == ENOTDIR) ? ErrorKind::kNotFound : ErrorKind::kOther;
    return Error{std::string(op) + " " + path + ": " + std::strerror(err), kind};
  };
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {std::nullopt, sysError("open", errno)};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};

  ReadOutcome out{Bytes(), std::nullopt};
  struct stat st;
  size_t size = 0;
  // Pipes, and files that report no size (st_size 0), get a hint of 0; readToEnd then grows the
  // buffer as bytes come.
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) size = static_cast<size_t>(st.st_size);
  int err = 0;
  bool ok = readToEnd(*out.bytes, size, [&](uint8_t* buf, size_t len) {
    ssize_t n;
    do {
      n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) err = errno;
    return n;
  });
  if (!ok) out.error = sysError("read", err);
  return out;
}

}  // namespace glyphd
