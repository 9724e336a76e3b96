// Preloaded into a daemon under test (LD_PRELOAD): while the file named by
// GLYPHD_REFUSE_THREADS exists, every new thread is refused with EAGAIN, as
// a system that has run out of threads refuses it. With
// GLYPHD_REFUSE_THREADS_ON_LISTEN=1 the file is made the moment a socket
// starts listening, so that no thread is had from then on: what a daemon
// meets when a client connects, and threads run out, right after it listens.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const char* trigger() { return std::getenv("GLYPHD_REFUSE_THREADS"); }

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const char* flag = trigger();
  if (flag != nullptr && ::access(flag, F_OK) == 0) return EAGAIN;
  return real(thread, attr, start, arg);
}

extern "C" int listen(int fd, int backlog) noexcept {
  using Listen = int (*)(int, int);
  static const auto real = reinterpret_cast<Listen>(::dlsym(RTLD_NEXT, "listen"));
  const int result = real(fd, backlog);
  const char* onListen = std::getenv("GLYPHD_REFUSE_THREADS_ON_LISTEN");
  const char* flag = trigger();
  if (result == 0 && flag != nullptr && onListen != nullptr && std::strcmp(onListen, "1") == 0) {
    const int made = ::open(flag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (made >= 0) ::close(made);
  }
  return result;
}
