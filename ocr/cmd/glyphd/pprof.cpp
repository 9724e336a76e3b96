#include "pprof.h"

#include "http_server.h"
#include "router.h"

#include <dirent.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace glyphd {
namespace {

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(path + ": " + std::strerror(errno));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One thread's line: its id, name and scheduling state from
// /proc/self/task/<tid>/stat, whose name may itself hold blanks or ")".
std::string threadLine(const std::string& tid) {
  auto stat = readFile("/proc/self/task/" + tid + "/stat");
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
  return "<!doctype html>\n<html><head><title>/debug/pprof/</title></head><body>\n"
         "<h1>/debug/pprof/</h1>\n<ul>\n"
         "<li><a href=\"profile?seconds=30\">profile</a>: CPU profile of the whole process "
         "(?seconds=N, default 30), for the pprof tool</li>\n"
         "<li><a href=\"memory\">memory</a>: the process's memory figures</li>\n"
         "<li><a href=\"threads\">threads</a>: the process's threads and their states</li>\n"
         "</ul>\n</body></html>\n";
}

Result<std::string> memoryFigures() {
  auto status = readFile("/proc/self/status");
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

Result<std::string> cpuProfile(std::chrono::seconds duration) {
  // The profiler is process-wide: one profile at a time.
  static std::mutex busy;
  std::unique_lock lock(busy, std::try_to_lock);
  if (!lock.owns_lock()) return fail("cpu profiling already in use");

  const char* tmp = ::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/glyphd-profile-XXXXXX";
  if (!::mkdtemp(dir.data())) return fail(std::string("create profile directory: ") + std::strerror(errno));
  std::string file = dir + "/cpu.prof";

  Result<std::string> out = fail("could not enable CPU profiling");
  if (ProfilerStart(file.c_str())) {
    std::this_thread::sleep_for(duration);
    ProfilerStop();
    out = readFile(file);
  }
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
  return out;
}

namespace {

void plain(HttpResponse& res, unsigned status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
}

// The seconds of a CPU profile: a positive whole number, else 30.
std::chrono::seconds profileSeconds(const HttpRequest& req) {
  std::string text = req.query("seconds");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) n = 30;
  return std::chrono::seconds(n);
}

asio::awaitable<void> servePage(HttpRequest& req, HttpResponse& res) {
  std::string page = req.path().substr(std::string_view("/debug/pprof/").size());
  if (page.empty()) {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = pprofIndexPage();
  } else if (page == "profile") {
    auto seconds = profileSeconds(req);
    auto profile = co_await runOnWorker([seconds] { return cpuProfile(seconds); });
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
