// Preloaded into a daemon under test (LD_PRELOAD): while the file named by
// GLYPHD_REFUSE_THREADS exists, every new thread is refused with EAGAIN, as
// a system that has run out of threads refuses it.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "pthread_create"));
  const char* flag = std::getenv("GLYPHD_REFUSE_THREADS");
  if (flag != nullptr && ::access(flag, F_OK) == 0) return EAGAIN;
  return real(thread, attr, start, arg);
}
