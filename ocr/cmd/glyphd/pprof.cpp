#include "pprof.h"

#include "files.h"
#include "http_server.h"
#include "router.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <thread>
#include <vector>

namespace glyphd {
namespace {

Result<std::string> readWholeFile(const std::string& path) {
  ReadOutcome file = readFile(path);
  if (!file.ok()) return fail(*file.error);
  return std::string(file.bytes->begin(), file.bytes->end());
}

// One thread's line: its id, name and scheduling state from
// /proc/self/task/<tid>/stat, whose name may itself hold blanks or ")".
std::string threadLine(const std::string& tid) {
  auto stat = readWholeFile("/proc/self/task/" + tid + "/stat");
  if (!stat) return "";  // the thread ended meanwhile
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 2 >= stat->size()) return "";
  std::string name = stat->substr(open + 1, close - open - 1);
  char state = (*stat)[close + 2];
  const char* word = "";
  switch (state) {
    case 'R': word = "running"; break;
    case 'S': word = "sleeping"; break;
    case 'D': word = "disk sleep"; break;
    case 'T': word = "stopped"; break;
    case 't': word = "tracing stop"; break;
    case 'Z': word = "zombie"; break;
    case 'X': word = "dead"; break;
    default: word = "other"; break;
  }
  return tid + " " + name + " " + state + " (" + word + ")\n";
}

}  // namespace

std::string pprofIndexPage() {
  std::string byDefault = std::to_string(kDefaultProfileDuration.count());
  return "<!doctype html>\n<html><head><title>/debug/pprof/</title></head><body>\n"
         "<h1>/debug/pprof/</h1>\n<ul>\n"
         "<li><a href=\"profile?seconds=" + byDefault + "\">profile</a>: CPU profile of the whole process "
         "(?seconds=N, default " + byDefault + ", at most " + std::to_string(kMaxProfileDuration.count()) +
         "; it ends early when its client goes), for the pprof tool</li>\n"
         "<li><a href=\"memory\">memory</a>: the process's memory figures</li>\n"
         "<li><a href=\"threads\">threads</a>: the process's threads and their states</li>\n"
         "</ul>\n</body></html>\n";
}

Result<std::string> memoryFigures() {
  auto status = readWholeFile("/proc/self/status");
  if (!status) return fail(status.error());
  std::string out;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads:"))
      out += line + "\n";
  return out;
}

Result<std::string> threadList() {
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return fail(std::string("/proc/self/task: ") + std::strerror(errno));
  std::vector<std::string> tids;
  while (dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') tids.emplace_back(e->d_name);
  ::closedir(dir);
  std::sort(tids.begin(), tids.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::string out = "threads: " + std::to_string(tids.size()) + "\n";
  for (const auto& tid : tids) out += threadLine(tid);
  return out;
}

namespace {

std::string fdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A descriptor closed with the object.
struct OwnedFd {
  int fd = -1;
  explicit OwnedFd(int f) : fd(f) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Starts the profiler on a file in $TMPDIR that never has a name: the
// profiler opens it through /proc/self/fd and the profile is read back the
// same way, so nothing is left behind however the profile or the process
// ends. Gives the file's descriptor.
Result<int> startProfiler() {
  auto fd = unnamedTempFile("glyphd-profile");
  if (!fd) return fail(fd.error());
  if (!ProfilerStart(fdPath(*fd).c_str())) {
    ::close(*fd);
    return fail("could not enable CPU profiling");
  }
  return *fd;
}

}  // namespace

std::chrono::seconds profileDuration(std::string_view seconds) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(seconds.data(), seconds.data() + seconds.size(), n);
  if (end != seconds.data() + seconds.size()) return kDefaultProfileDuration;
  if (ec == std::errc::result_out_of_range && seconds[0] != '-') return kMaxProfileDuration;
  if (ec != std::errc() || n <= 0) return kDefaultProfileDuration;
  return std::min(std::chrono::seconds(n), kMaxProfileDuration);
}

Result<std::string> cpuProfile(std::chrono::seconds duration, std::stop_token stop) {
  // The profiler is process-wide: one profile at a time.
  static std::mutex busy;
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) return fail("cpu profiling already in use");

  auto started = startProfiler();
  if (!started) return fail(started.error());
  OwnedFd profile(*started);
  std::mutex m;
  std::condition_variable_any wake;
  std::unique_lock waiting(m);
  wake.wait_for(waiting, stop, duration, [] { return false; });
  ProfilerStop();
  if (stop.stop_requested()) return fail("profile stopped: its client has gone");
  return readWholeFile(fdPath(profile.fd));
}

namespace {

void plain(HttpResponse& res, unsigned status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

asio::awaitable<void> servePage(HttpRequest& req, HttpResponse& res) {
  std::string page = req.path().substr(std::string_view("/debug/pprof/").size());
  if (page.empty()) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = pprofIndexPage();
  } else if (page == "profile") {
    // A client that goes ends its profile: nobody would read it, and it
    // would hold the process-wide profiler from every later one.
    std::stop_source clientGone;
    req.context().onDone([clientGone]() mutable { clientGone.request_stop(); });
    // Named, not a temporary of the co_await: g++ 12 destroys temporaries
    // of a co_await expression twice.
    auto job = [seconds = profileDuration(req.query("seconds")), stop = clientGone.get_token()] {
      return cpuProfile(seconds, stop);
    };
    auto profile = co_await runOnWorker(std::move(job));
    if (!profile) {
      plain(res, 500, "Could not enable CPU profiling: " + profile.error().message + "\n");
      co_return;
    }
    res.setHeader("Content-Type", "application/octet-stream");
    res.setHeader("Content-Disposition", "attachment; filename=\"profile\"");
    res.body = std::move(*profile);
  } else if (page == "memory" || page == "threads") {
    auto text = co_await runOnWorker([&page] { return page == "memory" ? memoryFigures() : threadList(); });
    if (text)
      plain(res, 200, std::move(*text));
    else
      plain(res, 500, text.error().message + "\n");
  } else {
    plain(res, 404, "Unknown profile\n");
  }
}

}  // namespace

void serveProfiling(Logger& logger, const std::string& addr) {
  // Whatever fails, an exception included, ends the listener and nothing else.
  auto failed = [&logger] { logger.log("ocr pprof serve: {}", errorOf(std::current_exception()).message); };
  try {
    std::thread([&logger, addr, failed] {
      try {
        logger.log("ocr pprof listening on {}", addr);
        Router router;
        router.handle("GET /debug/pprof/", servePage);
        // No time limits; never stopped: it ends with the process.
        HttpServer server(HttpServerOptions{.address = addr, .ioThreads = 1}, router);
        Result<void> served = server.listen();
        if (served) served = server.serve();
        if (!served) logger.log("ocr pprof serve: {}", served.error().message);
      } catch (...) {
        failed();
      }
    }).detach();
  } catch (...) {
    failed();
  }
}

}  // namespace glyphd
