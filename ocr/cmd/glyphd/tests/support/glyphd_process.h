// The real glyphd executable for tests: started with a clean environment on
// 127.0.0.1 and a free port, its output caught in a file, killed with the
// object unless it ended on its own; the object's end prints that output when
// the current test has failed. Also the requests tests send to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace glyphd::testing {

using namespace std::chrono_literals;

std::string readText(const std::string& path);
// A port that nothing listens on, reserved for this program alone.
uint16_t freePort();
// Whether something on 127.0.0.1:`port` takes connections within `timeout`.
bool takesConnections(uint16_t port, std::chrono::milliseconds timeout);
// How often `what` occurs in `text`.
size_t count(const std::string& text, const std::string& what);

class GlyphdProcess {
 public:
  // Runs `binary` with OCR_ADDR=127.0.0.1:`port` (a free one when 0), PATH,
  // TMPDIR and the sanitizer options of this process, and `env` on top: a
  // setting given there replaces an earlier one of the same name. With
  // `waitReady`, returns once the port takes connections.
  GlyphdProcess(const std::string& binary, const std::vector<std::string>& env, bool waitReady, uint16_t port);
  ~GlyphdProcess();
  GlyphdProcess(const GlyphdProcess&) = delete;
  GlyphdProcess& operator=(const GlyphdProcess&) = delete;

  // Waits until the port takes connections; fails the test otherwise.
  void ready();
  // Everything written to standard output and error so far.
  std::string log() const;
  // Waits until `text` occurs in the log `times` times (or more).
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = 10s, size_t times = 1) const;
  // The exit status once the process has ended within `timeout` (128 +
  // signal number when a signal ended it).
  std::optional<int> exitStatus(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }

  const uint16_t port;

 private:
  ScratchDir dir_;
  std::string out_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// ---- Requests

struct Part {
  std::string name;
  std::string content;
  std::string disposition = "";  // extra parameters, e.g. "; filename=\"page.png\""
};

inline const std::string kBoundary = "glyphdTestBoundary";

std::string multipart(const std::vector<Part>& parts);
std::string formType();
// A whole request with Host and Content-Length; `headers` are full lines.
std::string request(const std::string& method, const std::string& target, const std::string& body = "",
                    const std::vector<std::string>& headers = {});
std::string postForm(const std::string& target, const std::vector<Part>& parts,
                     std::vector<std::string> headers = {});
// The length of a request's head, its blank line included.
inline size_t headLength(const std::string& request) { return request.find("\r\n\r\n") + 4; }

#ifdef GLYPHD_BIN_DIR  // the paths that test programs are built with
// The built glyphd with the real models.
class Daemon : public GlyphdProcess {
 public:
  explicit Daemon(std::vector<std::string> env = {}, bool waitReady = true, uint16_t port = 0)
      : GlyphdProcess(GLYPHD_BIN_DIR "/glyphd", withModels(std::move(env)), waitReady, port) {}

 private:
  static std::vector<std::string> withModels(std::vector<std::string> env) {
    env.insert(env.begin(), "OCR_MODEL_DIR=" GLYPHD_MODELS_DIR);
    return env;
  }
};

// A PNG of two lines of text: "Hello World 2024" and "glyphd reads text".
inline const std::string& pagePng() {
  static const std::string png = readText(GLYPHD_TESTS_DIR "/testdata/page.png");
  return png;
}

inline Part imagePart(const std::string& name = "image") {
  return {name, pagePng(), "; filename=\"page.png\"\r\nContent-Type: image/png"};
}

// Sends a recognition request's head and the first half of its body, so that
// it holds its slot, reading, until finish() sends the rest.
class HalfSentRequest {
 public:
  // `rawBody` empty: the page as a form; else that body, raw.
  explicit HalfSentRequest(uint16_t port, const std::string& ua = "holder", const std::string& rawBody = "") {
    body_ = rawBody.empty() ? multipart({imagePart()}) : rawBody;
    auto c = HttpConnection::open(port);
    EXPECT_TRUE(c);
    conn_.emplace(std::move(*c));
    std::string head = "POST /ocr HTTP/1.1\r\nHost: x\r\nUser-Agent: " + ua + "\r\n" +
                       (rawBody.empty() ? "Content-Type: " + formType() + "\r\n" : "") +
                       "Content-Length: " + std::to_string(body_.size()) + "\r\n\r\n";
    EXPECT_TRUE(conn_->send(head + body_.substr(0, body_.size() / 2)));
  }
  HttpReply finish() {
    EXPECT_TRUE(conn_->send(body_.substr(body_.size() / 2)));
    auto r = conn_->read(false, 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? *r : HttpReply{};
  }
  HttpConnection& conn() { return *conn_; }

 private:
  std::string body_;
  std::optional<HttpConnection> conn_;
};
#endif

}  // namespace glyphd::testing
