/*
 * Runs the glyphd binary as a child process for tests and builds the raw requests they send to it.
 * `freePort` picks a port below the ephemeral range and keeps it reserved with a held file lock.
 * The constructor builds the child's environment, forks, sends both output streams into a file in
 * a scratch directory and, when asked, waits in `ready` until the port takes connections.
 * `exitStatus` reaps the child at most once and keeps the answer. The destructor kills and reaps a
 * child not yet reaped, and prints the log when the test has failed. `multipart`, `request` and
 * `postForm` write HTTP/1.1 request text by hand.
 */
#include "support/glyphd_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/http_client.h"

namespace glyphd::testing {

using Clock = std::chrono::steady_clock;

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Ports come from below the kernel's ephemeral range (32768 and up by
// default), so that no socket bound to port 0 and no outgoing connection of
// a concurrent test takes one between this check and the daemon's bind. A
// lock file per port, held until the program ends, keeps the test programs
// that ctest runs side by side apart.
uint16_t freePort() {
  // The range is 20000 to 32767, ending just below the default ephemeral start of 32768.
  constexpr int kFirst = 20000, kCount = 12768;
  static std::mutex mutex;
  static std::vector<int> held;
  // Starting from the pid makes programs run side by side begin at different ports, so they seldom
  // try the same lock first.
  static int next = ::getpid() % kCount;
  std::lock_guard lock(mutex);
  const std::string dir = "/tmp/glyphd-test-ports";
  ::mkdir(dir.c_str(), 01777);
  for (int tries = 0; tries < kCount; ++tries) {
    const auto port = static_cast<uint16_t>(kFirst + next);
    next = (next + 1) % kCount;
    int lockFd = ::open((dir + "/" + std::to_string(port)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lockFd < 0) continue;
    // A non-blocking lock: if another program holds this port's lock, the next port is tried
    // instead of waiting.
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lockFd);
      continue;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    // The bind only checks that nothing uses the port now; the socket is closed again so the
    // daemon can bind it.
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (!free) {
      ::close(lockFd);
      continue;
    }
    // The lock descriptor is kept open and never closed here, so the reservation lasts until the
    // program exits.
    held.push_back(lockFd);
    return port;
  }
  ADD_FAILURE() << "no free port in " << kFirst << "-" << kFirst + kCount - 1;
  return 0;
}

bool takesConnections(uint16_t port, std::chrono::milliseconds timeout) {
  // At least one connection attempt is made even with a zero timeout, then one every 10 ms.
  for (auto end = Clock::now() + timeout;; std::this_thread::sleep_for(10ms)) {
    if (HttpConnection::open(port)) return true;
    if (Clock::now() >= end) return false;
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one character after each hit, so overlapping matches count: "aa" occurs
  // twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

GlyphdProcess::GlyphdProcess(const std::string& binary, const std::vector<std::string>& env, bool waitReady,
                             uint16_t port)
    : port(port ? port : freePort()), out_(dir_ / "stdout") {
  // `this->port` is needed because the parameter has the same name, and only the member holds the
  // chosen port when 0 was passed.
  std::vector<std::string> vars = {"OCR_ADDR=127.0.0.1:" + std::to_string(this->port)};
  for (const char* keep : {"PATH", "TMPDIR", "ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) vars.push_back(std::string(keep) + "=" + v);
  for (const auto& e : env) {  // a setting given here replaces the earlier one
    // The kept name includes "=", so "PATH=" replaces only PATH and not a longer name that starts
    // the same way.
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(vars, [&](const std::string& v) { return v.starts_with(name); });
    vars.push_back(e);
  }
  std::vector<char*> envp;
  // `envp` points into the strings of `vars`, which stay alive and unchanged until `execve`.
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};

  pid_ = ::fork();
  // In the child, stdout and stderr both go to the log file. Exit code 127 marks an exec that
  // failed.
  if (pid_ == 0) {
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::umask(022);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  if (waitReady) ready();
}

GlyphdProcess::~GlyphdProcess() {
  // `status_` is set only once the child has been reaped; otherwise it is killed and reaped here
  // so that no process outlives the test.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // A failing check may not show the log that explains it, and a failure
  // that happens once in many runs must be readable from that one run.
  if (::testing::Test::HasFailure())
    std::cerr << "---- glyphd log (port " << port << ", pid " << pid_ << ") ----\n"
              << log() << "---- end of glyphd log ----\n";
}

void GlyphdProcess::ready() {
  // Polls every 20 ms for up to 60 s. If the child exits early, the test fails at once with its
  // log rather than waiting out the minute.
  for (auto end = Clock::now() + 60s; Clock::now() < end; std::this_thread::sleep_for(20ms)) {
    if (HttpConnection::open(port)) return;
    if (exitStatus(0ms)) FAIL() << "glyphd ended at start-up:\n" << log();
  }
  FAIL() << "glyphd did not listen:\n" << log();
}

std::string GlyphdProcess::log() const { return readText(out_); }

// The whole log is read again on each 10 ms poll.
bool GlyphdProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout, size_t times) const {
  for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(10ms))
    if (count(log(), text) >= times) return true;
  return false;
}

std::optional<int> GlyphdProcess::exitStatus(std::chrono::milliseconds timeout) {
  // At least one `waitpid` runs even with a zero timeout. Once `status_` holds a value, later
  // calls return it without waiting on a process already reaped.
  for (auto end = Clock::now() + timeout; !status_; std::this_thread::sleep_for(10ms)) {
    int st = 0;
    // A signal death is reported as 128 plus the signal number, so SIGKILL (9) gives 137.
    if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (Clock::now() >= end) break;
  }
  return status_;
}

std::string multipart(const std::vector<Part>& parts) {
  std::string body;
  // Each part is the delimiter, a form-data disposition with the name, then `disposition` as given
  // (it may hold further header lines), a blank line, the content and CRLF. The closing delimiter
  // ends with "--".
  for (const auto& p : parts)
    body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"" + p.disposition +
            "\r\n\r\n" + p.content + "\r\n";
  return body + "--" + kBoundary + "--\r\n";
}

std::string formType() { return "multipart/form-data; boundary=" + kBoundary; }

std::string request(const std::string& method, const std::string& target, const std::string& body,
                    const std::vector<std::string>& headers) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  // A POST always carries Content-Length, "0" when empty. Other methods carry it only when they
  // have a body.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

std::string postForm(const std::string& target, const std::vector<Part>& parts, std::vector<std::string> headers) {
  // Content-Type is added after the caller's own header lines.
  headers.push_back("Content-Type: " + formType());
  return request("POST", target, multipart(parts), headers);
}

}  // namespace glyphd::testing
