// glyphd: the OCR service. No arguments; every setting comes from the
// environment. Ends with status 0 after a graceful stop ("POST /shutdown",
// the request limit, SIGTERM or SIGINT) and with status 1 after a fatal
// start-up or listener failure.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>

#include "allocator.h"
#include "config.h"
#include "handlers.h"
#include "http_server.h"
#include "logger.h"
#include "pprof.h"
#include "router.h"
#include "service.h"
#include "paths.h"
#include "utils.h"

namespace glyphd {
namespace {

// How long the service must stand idle before the allocator's free memory
// goes back to the system. Giving it back costs the next request the page
// faults of its buffers (a short line takes twice as long), so only a pause
// longer than a burst of requests pays for it.
constexpr std::chrono::seconds kIdleTrimPeriod{5};

// Creates `dir` and its missing parents; failures are left to the opening of
// the file to report.
void makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i)
    if (i == dir.size() || dir[i] == '/') ::mkdir(dir.substr(0, i).c_str(), 0755);
}

// Points the logger at "glyphd.log" in `logDir`, appending; on failure logs
// why and keeps standard output.
void openLogFile(Logger& logger, const std::string& logDir) {
  makeDirs(logDir);
  std::string path = joinPath(logDir, "glyphd.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    logger.log("Failed to open log file {}: open {}: {}", path, path, std::strerror(errno));
    return;
  }
  logger.redirect(fd);
}

// Every connection takes a descriptor: the soft limit goes up to the hard
// one, so that the service runs out of them only where the system says.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Ends the process at once. Recognition threads may still be running, so
// no destructor of a global or of the engine runs; every log line is
// already written (the logger does not buffer).
[[noreturn]] void quit(int status) { ::_exit(status); }

int run() {
  setAllocatorPolicy();
  raiseDescriptorLimit();
  Config cfg = loadConfig();
  static Logger logger;
  if (!cfg.logDir.empty()) openLogFile(logger, cfg.logDir);
  if (auto cut = capThreads(cfg, availableCpus())) logger.write(*cut);

  // The server comes first, for the service keeps its stop as the self-stop
  // of the request limit; it opens nothing before listen().
  Router router;
  HttpServer server(HttpServerOptions{.address = cfg.addr,
                                      .readTimeout = cfg.readTimeout,
                                      .writeTimeout = cfg.writeTimeout,
                                      .stopSignals = {SIGTERM, SIGINT}},
                    router);
  // The graceful stop: the server closes the listener and idle connections
  // and gives running requests 5 seconds; a second start changes nothing.
  // Service managers stop a service with SIGTERM, a terminal with SIGINT:
  // the server starts the same stop on either.
  // It runs as a task of its own, where an exception would end the process.
  std::function<void()> gracefulShutdown = [&server] {
    try {
      server.shutdown();
    } catch (...) {
      logger.log("graceful stop failed: {}", errorOf(std::current_exception()).message);
    }
  };

  auto svc = newService(cfg, logger, gracefulShutdown);
  if (!svc) {
    logger.write(svc.error().message);
    quit(1);
  }
  Service& s = **svc;
  IdleTrimmer trimmer(s.inflight, kIdleTrimPeriod, releaseFreeMemory);

  auto bind = [&s](auto handler) {
    return [&s, handler](HttpRequest& req, HttpResponse& res) { return handler(s, req, res); };
  };
  router.handle("GET /", bind(handleDebugPage));
  router.handle("GET /debug/ocr", bind(handleDebugPage));
  router.handle("POST /debug/ocr", bind(handleDebugOCR));
  router.handle("POST /debug/boxes", bind(handleDebugBoxes));
  router.handle("POST /ocr", bind(handleOCR));
  router.handle("POST /shutdown", [&gracefulShutdown](HttpRequest& req, HttpResponse& res) {
    return handleShutdown(req, res, logger, gracefulShutdown);
  });

  std::string pprofAddr = envOr("OCR_PPROF_ADDR", "");
  if (!pprofAddr.empty()) serveProfiling(logger, pprofAddr);

  logger.log("glyphd listening on {}", cfg.addr);
  Result<void> served = server.listen();
  if (served) served = server.serve();
  if (!served) {
    logger.write(served.error().message);
    quit(1);
  }
  quit(0);
}

}  // namespace
}  // namespace glyphd

int main() { glyphd::run(); }
