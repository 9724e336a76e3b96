// The real glyphd executable with the real models, on 127.0.0.1 and a free
// port, spoken to over plain sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/glyphd_process.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"

namespace glyphd {
namespace {

using namespace std::chrono_literals;
using testing::count;
using testing::Daemon;
using testing::exchange;
using testing::formType;
using testing::freePort;
using testing::HalfSentRequest;
using testing::HttpConnection;
using testing::HttpReply;
using testing::imagePart;
using testing::kBoundary;
using testing::multipart;
using testing::pagePng;
using testing::Part;
using testing::postForm;
using testing::readText;
using testing::request;
using testing::serverClosed;
using testing::headLength;
using testing::serverHasRead;
using testing::takesConnections;
using testing::tinyChunks;
using testing::ScratchDir;
using Clock = std::chrono::steady_clock;

const std::string kText = "Hello World 2024\nglyphd reads text";  // what page.png reads as

// A socket listening on 127.0.0.1:port, closed with the object.
struct PortBlocker {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  PortBlocker() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~PortBlocker() { ::close(fd); }
};

// ---- Requests -------------------------------------------------------------------

HttpReply send(uint16_t port, const std::string& req, bool head = false) {
  auto reply = exchange(port, req, head, 60s);
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply ? *reply : HttpReply{};
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

// The head of a chunked request to "POST /ocr", with a form when `form`.
std::string chunkedHead(bool form) {
  return "POST /ocr HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n" +
         (form ? "Content-Type: " + formType() + "\r\n" : std::string()) + "\r\n";
}

// The head of a form's file part "image".
std::string imagePartHead() {
  return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"a.png\"\r\n\r\n";
}

std::string errorBody(const std::string& code, const std::string& message) {
  return "{\"status\":\"error\",\"error\":{\"code\":\"" + code + "\",\"message\":\"" + message + "\"}}\n";
}

void expectJson(const HttpReply& r, int status) {
  EXPECT_EQ(r.status, status) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

void expectError(const HttpReply& r, int status, const std::string& code, const std::string& message) {
  expectJson(r, status);
  EXPECT_EQ(r.body, errorBody(code, message));
}

void expectMatch(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << "pattern: " << pattern << "\ntext: " << text;
}

const std::string kPlainAnswer =
    R"(^\{"status":"ok","text":"Hello World 2024\\nglyphd reads text","meta":\{"elapsedMs":\d+,"engine":"onnxruntime","format":"png"\}\}\n$)";

// ---- Routes -------------------------------------------------------------------

TEST(Glyphd, RoutesMethodsAndRedirects) {
  Daemon d;
  const std::string page = send(d.port, request("GET", "/")).body;
  ASSERT_NE(page.find("Quorvant OCR"), std::string::npos);

  struct Case {
    std::string method, target;
    int status;
    std::string allow, location;
  } cases[] = {
      {"GET", "/", 200, "", ""},
      {"GET", "/debug/ocr", 200, "", ""},
      {"GET", "/ocr", 200, "", ""},
      {"GET", "/shutdown", 200, "", ""},
      {"GET", "/no/such/page?x=1", 200, "", ""},
      {"PUT", "/ocr", 405, "GET, HEAD, POST", ""},
      {"DELETE", "/debug/boxes", 405, "GET, HEAD, POST", ""},
      {"PATCH", "/debug/ocr", 405, "GET, HEAD, POST", ""},
      {"PUT", "/shutdown", 405, "GET, HEAD, POST", ""},
      {"POST", "/", 405, "GET, HEAD", ""},
      {"POST", "/no/such/page", 405, "GET, HEAD", ""},
      {"GET", "//debug/./ocr?boxes=1", 301, "", "/debug/ocr?boxes=1"},
      {"POST", "/x/../ocr", 301, "", "/ocr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpReply r = send(d.port, request(c.method, c.target));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Allow"), c.allow);
    EXPECT_EQ(r.header("Location"), c.location);
    if (c.status == 200) {
      EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
      EXPECT_EQ(r.body, page) << "the blank page";
    }
    if (c.status == 405) {
      EXPECT_EQ(r.body, "Method Not Allowed\n");
    }
  }

  HttpReply head = send(d.port, request("HEAD", "/shutdown"), /*head=*/true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.header("Content-Length"), std::to_string(page.size()));
  EXPECT_TRUE(head.body.empty());

  EXPECT_FALSE(d.exitStatus(200ms)) << "GET and HEAD of /shutdown stop nothing";
  EXPECT_EQ(count(d.log(), "request:"), 0u) << "the page routes log nothing";
}

// ---- POST /ocr ------------------------------------------------------------------

TEST(Glyphd, RecognisesEveryFormOfUpload) {
  Daemon d;
  struct Case {
    std::string name, req;
  } cases[] = {
      {"multipart image", postForm("/ocr", {imagePart()}, {"User-Agent: probe/1"})},
      {"multipart file", postForm("/ocr", {imagePart("file")})},
      {"image before file", postForm("/ocr", {{"file", "not an image", "; filename=\"x.txt\""}, imagePart()})},
      {"upper-case form type", request("POST", "/ocr", multipart({imagePart()}),
                                       {"Content-Type: MULTIPART/FORM-DATA; boundary=" + kBoundary})},
      {"raw png", request("POST", "/ocr", pagePng(), {"Content-Type: image/png"})},
      {"raw without type", request("POST", "/ocr", pagePng())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = send(d.port, c.req);
    expectJson(r, 200);
    expectMatch(r.body, kPlainAnswer);
  }
  std::string log = d.log();
  expectMatch(log, R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ocr request: remote=127\.0\.0\.1:\d+ method=POST len=)" +
                       std::to_string(multipart({imagePart()}).size()) + R"( ua=probe/1\n)");
  expectMatch(log, R"(ocr ok: bytes=)" + std::to_string(pagePng().size()) +
                       R"( format=png elapsedMs=\d+ textLen=)" + std::to_string(kText.size()) + "\n");
  EXPECT_EQ(count(log, "ocr ok:"), std::size(cases));
}

TEST(Glyphd, BoxesWhenAskedFor) {
  Daemon d;
  const std::string on = R"({"returnBoxes":true})", off = R"({"returnBoxes":false})";
  struct Case {
    std::string target, options;
    bool boxes;
  } cases[] = {
      {"/ocr?boxes=1", "", true},
      {"/ocr", on, true},
      {"/ocr?boxes=1", off, true},  // the option cannot cancel the query
      {"/ocr?boxes=true", "", false},
      {"/ocr?boxes=01", "", false},
      {"/ocr?boxes=", "", false},
      {"/ocr?boxes=0&boxes=1", "", false},  // only the first value counts
      {"/ocr", off, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.options);
    std::vector<Part> parts = {imagePart()};
    if (!c.options.empty()) parts.push_back({"options", c.options});
    HttpReply r = send(d.port, postForm(c.target, parts));
    expectJson(r, 200);
    if (!c.boxes) {
      expectMatch(r.body, kPlainAnswer);
      continue;
    }
    const std::string num = R"(-?\d+(\.\d+)?(e[-+]\d+)?)";
    const std::string ch = R"(\{"ch":"[^"]+","x0":\d+,"y0":\d+,"x1":\d+,"y1":\d+\})";
    const std::string line = R"(\{"x0":\d+,"y0":\d+,"x1":\d+,"y1":\d+,"score":)" + num + R"(,"angle":)" + num +
                             R"~(,"text":"[^"]*","chars":\[)~" + ch + "(," + ch + R"~()*\]\})~";
    std::smatch m;
    ASSERT_TRUE(std::regex_match(r.body, m,
                                 std::regex(R"(\{"status":"ok","text":"Hello World 2024\\nglyphd reads text",)"
                                            R"("meta":\{"boxes":2,"boxesDetail":\[)" +
                                            line + "," + line +
                                            R"(\],"elapsedMs":\d+,"engine":"onnxruntime","format":"png"\}\}\n)")))
        << r.body;
    EXPECT_NE(r.body.find(R"("text":"Hello World 2024","chars":[{"ch":"H",)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("text":"glyphd reads text","chars":[{"ch":"g",)"), std::string::npos);
  }
}

TEST(Glyphd, OptionsFromFieldHeaderAndQuery) {
  Daemon d;
  // A threshold no pixel reaches finds no line, so the answer has no text.
  const std::string blind = R"({"textDetThresh":2})", broken = R"({"textDetThresh":"high"})";
  const std::string blindQ = "options=%7B%22textDetThresh%22%3A2%7D", brokenQ = "options=%7B%22x%22";
  const std::string empty =
      R"(^\{"status":"ok","meta":\{"boxes":0,"boxesDetail":\[\],"elapsedMs":\d+,"engine":"onnxruntime","format":"png"\}\}\n$)";
  struct Case {
    std::string name, req;
    bool ok;
  } cases[] = {
      {"form field", postForm("/ocr?boxes=1", {imagePart(), {"options", blind}}), true},
      {"form field, broken", postForm("/ocr?boxes=1", {imagePart(), {"options", broken}}), false},
      {"header with a form", postForm("/ocr?boxes=1", {imagePart()}, {"X-OCR-Options: " + blind}), true},
      {"raw: header before query",
       request("POST", "/ocr?boxes=1&" + brokenQ, pagePng(), {"x-ocr-options: " + blind}), true},
      {"raw: query when the header is empty", request("POST", "/ocr?boxes=1&" + blindQ, pagePng(), {"X-OCR-Options:"}),
       true},
      {"raw: broken query", request("POST", "/ocr?boxes=1&" + brokenQ, pagePng()), false},
      {"blank options", request("POST", "/ocr", pagePng(), {"X-OCR-Options:  \t "}), true},
      {"null options", request("POST", "/ocr", pagePng(), {"X-OCR-Options: null"}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = send(d.port, c.req);
    if (!c.ok) {
      expectJson(r, 400);
      expectMatch(r.body, R"(^\{"status":"error","error":\{"code":"read_failed","message":"[^"]+"\}\}\n$)");
    } else if (c.name.starts_with("blank") || c.name.starts_with("null")) {
      expectMatch(r.body, kPlainAnswer);
    } else {
      expectMatch(r.body, empty);
    }
  }
}

TEST(Glyphd, EveryErrorAnswer) {
  Daemon d({"OCR_MAX_BYTES=10000"});
  const std::string png = pagePng();
  const std::string truncated = png.substr(0, png.size() / 2);
  std::string chunked = "POST /ocr HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 3; ++i) chunked += "1388\r\n" + std::string(5000, 'a') + "\r\n";
  chunked += "0\r\n\r\n";

  struct Case {
    std::string name, req;
    int status;
    std::string code, message, log;  // message "*": any text
  } cases[] = {
      {"declared length over the limit", request("POST", "/ocr", std::string(10001, 'a')), 413,
       "payload_too_large", "payload too large", "ocr rejected: content length 10001 > max 10000"},
      {"declared length of 2^64 - 1", "POST /ocr HTTP/1.1\r\nHost: x\r\nContent-Length: 18446744073709551615\r\n\r\n",
       413, "payload_too_large", "payload too large",
       "ocr rejected: content length 9223372036854775807 > max 10000"},
      {"chunked body over the limit", chunked, 400, "read_failed", "payload too large",
       "ocr read failed: payload too large"},
      // Refused at the size line, without waiting for the chunk (the read limit).
      {"chunk of 2^64 - 1 bytes", chunkedHead(false) + "ffffffffffffffff\r\n", 400, "read_failed",
       "payload too large", "ocr read failed: payload too large"},
      {"chunk of 2^64 - 1 bytes in a form", chunkedHead(true) + chunk(imagePartHead()) + "ffffffffffffffff\r\n",
       400, "read_failed", "payload too large", "ocr read failed: payload too large"},
      // The framing of a chunked body counts against the limit too.
      {"ten bytes in 100 KB of size lines", chunkedHead(false) + tinyChunks(10, 10000) + "0\r\n\r\n", 400,
       "read_failed", "payload too large", "ocr read failed: payload too large"},
      {"no image part", postForm("/ocr", {{"options", "{}"}}), 400, "read_failed", "missing image file",
       "ocr read failed: missing image file"},
      {"image field without a file name", postForm("/ocr", {{"image", png.substr(0, 100)}}), 400, "read_failed",
       "missing image file", ""},
      {"unterminated form",
       request("POST", "/ocr", "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"",
               {"Content-Type: " + formType()}),
       400, "read_failed", "*", ""},
      {"multipart/mixed", request("POST", "/ocr", multipart({imagePart()}),
                                  {"Content-Type: multipart/mixed; boundary=" + kBoundary}),
       400, "read_failed", "*", ""},
      {"not an image", request("POST", "/ocr", "just some text"), 400, "invalid_image", "*",
       "ocr decode failed: unsupported image format: text/plain"},
      {"truncated png", request("POST", "/ocr", truncated), 400, "invalid_image", "*", "ocr decode failed: "},
      {"exactly the limit passes the length test", request("POST", "/ocr", std::string(10000, 'a')), 400,
       "invalid_image", "*", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = send(d.port, c.req);
    if (c.message == "*") {
      expectJson(r, c.status);
      expectMatch(r.body, R"(^\{"status":"error","error":\{"code":")" + c.code + R"(","message":"[^"]+"\}\}\n$)");
    } else {
      expectError(r, c.status, c.code, c.message);
    }
    if (!c.log.empty()) {
      EXPECT_TRUE(d.waitForLog(c.log, 1s)) << d.log();
    }
  }
  EXPECT_TRUE(d.waitForLog("ocr request: remote=127.0.0.1:")) ;
  expectMatch(d.log(), "method=POST len=-1 ua=\n");  // the chunked upload

  // The same failures on "POST /debug/boxes", which logs none of them.
  const std::string before = d.log();
  expectError(send(d.port, request("POST", "/debug/boxes", std::string(10001, 'a'))), 413, "payload_too_large",
              "payload too large");
  expectError(send(d.port, postForm("/debug/boxes", {{"x", "y"}})), 400, "read_failed", "missing image file");
  HttpReply notImage = send(d.port, request("POST", "/debug/boxes", "just some text"));
  expectJson(notImage, 400);
  expectMatch(notImage.body, R"(^\{"status":"error","error":\{"code":"invalid_image","message":"unsupported image format: text/plain)");
  EXPECT_EQ(d.log(), before);
  EXPECT_FALSE(d.exitStatus(0ms));
}

// A chunked form whose image never ends is answered once the image passes
// the limit, while the client still sends, and the connection is then
// closed rather than read on until the read limit, here a minute.
TEST(Glyphd, ChunkedFormWithoutEndIsRefusedOnceTheImagePassesTheLimit) {
  Daemon d({"OCR_MAX_BYTES=100000", "OCR_READ_TIMEOUT=60s"});
  auto conn = HttpConnection::open(d.port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(chunkedHead(true) + chunk(imagePartHead())));
  std::atomic<bool> stop{false}, sending{true};
  std::thread sender([&] {
    const std::string piece = chunk(std::string(64 << 10, 'x'));
    while (!stop && conn->send(piece)) {
    }
    sending = false;
  });
  auto reply = conn->read(false, 30s);
  const bool sendingAtTheAnswer = sending;
  const bool closed = serverClosed(*conn, d.port, 10s);
  stop = true;
  conn->shutdownWrite();  // wakes a send that waits
  sender.join();

  ASSERT_TRUE(reply) << reply.error().message;
  expectError(*reply, 400, "read_failed", "payload too large");
  EXPECT_TRUE(sendingAtTheAnswer);
  EXPECT_TRUE(closed) << "the server reads on what the client sends";
  EXPECT_TRUE(d.waitForLog("ocr read failed: payload too large\n")) << d.log();
  EXPECT_EQ(send(d.port, request("GET", "/")).status, 200);
}

TEST(Glyphd, ExpectContinue) {
  Daemon d({"OCR_MAX_BYTES=10000"});
  const std::string body = multipart({imagePart()});
  auto head = [&](size_t length) {
    return "POST /ocr HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Type: " + formType() +
           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  auto conn = HttpConnection::open(d.port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->send(head(body.size())));
  auto interim = conn->read(false, 10s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn->send(body));
  auto answer = conn->read(false, 60s);
  ASSERT_TRUE(answer);
  expectMatch(answer->body, kPlainAnswer);

  // Refused on its declared length: no 100, and the body is never read.
  auto large = HttpConnection::open(d.port);
  ASSERT_TRUE(large);
  ASSERT_TRUE(large->send(head(20000)));
  auto refused = large->read(false, 10s);
  ASSERT_TRUE(refused);
  expectError(*refused, 413, "payload_too_large", "payload too large");
  EXPECT_TRUE(large->closedWithin(2s));
}

TEST(Glyphd, BadOptionsAreReadFailures) {
  Daemon d;
  // The exact text of an error answer, with the escapes of the JSON writer.
  expectError(send(d.port, request("POST", "/ocr", pagePng(), {"X-OCR-Options: <b>&"})), 400, "read_failed",
              "invalid character '\\u003c' looking for beginning of value");
  for (std::string bad : {"[]", "\"x\"", "1", "true", "{\"useDocUnwarping\":\"yes\"}",
                          "{\"textDetLimitSideLen\":1.5}", "{\"textDetLimitSideLen\":1e3}",
                          "{\"textDetLimitSideLen\":9223372036854775808}", "{\"textDetThresh\":1e400}",
                          "{\"modelSize\":1}", "{\"markdownIgnoreLabels\":[1]}", "{\"a\":}", "{\"modelSize\":\"x\"} x",
                          "{\"unknown\":[1,}"}) {
    SCOPED_TRACE(bad);
    HttpReply r = send(d.port, postForm("/ocr", {imagePart(), {"options", bad}}));
    expectJson(r, 400);
    expectMatch(r.body, R"(^\{"status":"error","error":\{"code":"read_failed","message":"[^"]+"\}\}\n$)");
  }
  for (std::string good : {R"({"ModelSize":"server","unknown":{"a":[1,2]},"modelSize":"mobile"})",
                           R"({"textDetLimitSideLen":0,"markdownIgnoreLabels":["table"],"textRecScoreThresh":0.9})"}) {
    SCOPED_TRACE(good);
    expectMatch(send(d.port, postForm("/ocr", {imagePart(), {"options", good}})).body, kPlainAnswer);
  }
}

TEST(Glyphd, RecognitionFailures) {
  // A detection model whose output no runner accepts: detection fails.
  ScratchDir models;
  ASSERT_EQ(std::system(("/usr/bin/python3 " GLYPHD_TESTS_DIR "/make_test_models.py " + models.path() +
                         " >/dev/null")
                            .c_str()),
            0);
  ASSERT_EQ(std::rename((models / "det_rank1.onnx").c_str(), (models / "det.onnx").c_str()), 0);
  models.write("rec_mobile.onnx", readText(GLYPHD_MODELS_DIR "/rec_mobile.onnx"));
  models.write("dict.txt", readText(GLYPHD_MODELS_DIR "/dict.txt"));
  Daemon d({"OCR_MODEL_DIR=" + models.path()});

  HttpReply r = send(d.port, postForm("/ocr?boxes=1", {imagePart()}));
  expectJson(r, 500);
  expectMatch(r.body, R"(^\{"status":"error","error":\{"code":"ocr_failed","message":"[^"]+"\}\}\n$)");
  EXPECT_TRUE(d.waitForLog("ocr recognize failed: ", 1s));

  r = send(d.port, postForm("/debug/boxes", {imagePart()}));
  expectJson(r, 500);
  expectMatch(r.body, R"(^\{"status":"error","error":\{"code":"det_failed","message":"[^"]+"\}\}\n$)");

  // Plain text reads the whole page instead.
  r = send(d.port, postForm("/ocr", {imagePart()}));
  expectJson(r, 200);
  EXPECT_EQ(count(d.log(), "ocr ok:"), 1u);
}

TEST(Glyphd, DebugBoxes) {
  Daemon d;
  const std::string num = R"(-?\d+(\.\d+)?(e[-+]\d+)?)";
  const std::string box = R"(\{"x0":\d+,"y0":\d+,"x1":\d+,"y1":\d+,"score":)" + num + R"(,"angle":)" + num + R"(\})";
  HttpReply r = send(d.port, postForm("/debug/boxes?boxes=0", {imagePart()}));
  expectJson(r, 200);
  expectMatch(r.body, R"(^\{"boxes":\[)" + box + "," + box + R"(\],"status":"ok"\}\n$)");

  r = send(d.port, request("POST", "/debug/boxes", pagePng(), {R"(X-OCR-Options: {"textDetThresh":2})"}));
  EXPECT_EQ(r.body, "{\"boxes\":[],\"status\":\"ok\"}\n");
  EXPECT_EQ(d.log().find("request:"), std::string::npos) << "no line for the boxes route";
}

// ---- POST /debug/ocr --------------------------------------------------------

TEST(Glyphd, DebugOCRShowsEveryOutcomeInThePage) {
  Daemon d({"OCR_MAX_BYTES=10000"});
  auto page = [&](const std::string& req) {
    HttpReply r = send(d.port, req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    return r.body;
  };
  const std::string ok = page(postForm("/debug/ocr?boxes=1", {imagePart(), {"options", R"({"returnBoxes":true})"}}));
  expectMatch(ok, "文件：page.png<");
  expectMatch(ok, R"(<div class="row error"></div>)");
  expectMatch(ok, R"(>\nformat=png elapsedMs=\d+\nHello World 2024\nglyphd reads text</textarea>)");
  EXPECT_EQ(ok.find("boxesDetail\":"), std::string::npos);

  // A file name holding markup (RFC 5987 form) is shown as text.
  const std::string named = page(postForm(
      "/debug/ocr", {{"image", "not an image", "; filename*=UTF-8''scans%2Fa%22%3C%26%27.txt"}}));
  expectMatch(named, "文件：a&#34;&lt;&amp;&#39;.txt<");
  expectMatch(named, R"(<div class="row error">unsupported image format: text/plain)");

  expectMatch(page(postForm("/debug/ocr", {{"options", "{}"}})), R"(<div class="row error">missing image file</div>)");
  const std::string large = page(request("POST", "/debug/ocr", std::string(10001, 'a')));
  expectMatch(large, R"(<div class="row error">payload too large</div>)");
  expectMatch(large, "文件：<");

  const std::string log = d.log();
  EXPECT_EQ(count(log, "debug/ocr request: remote=127.0.0.1:"), 4u);
  expectMatch(log, R"(debug/ocr ok: name=page\.png bytes=\d+ format=png elapsedMs=\d+ textLen=34\n)");
  expectMatch(log, "debug/ocr decode failed: unsupported image format");
  expectMatch(log, "debug/ocr read failed: missing image file");
  expectMatch(log, "debug/ocr rejected: content length 10001 > max 10000");
}

// ---- Slots, the request limit and the graceful stop ---------------------------

TEST(Glyphd, GivingUpWhileWaitingIsNeitherCountedNorLogged) {
  Daemon d({"OCR_MAX_REQUESTS=2"});
  HalfSentRequest holder(d.port);
  ASSERT_TRUE(d.waitForLog("ua=holder"));

  // Waits for the only slot, its body held back by "Expect: 100-continue".
  auto waiter = HttpConnection::open(d.port);
  ASSERT_TRUE(waiter);
  std::string body = multipart({imagePart()});
  ASSERT_TRUE(waiter->send("POST /ocr HTTP/1.1\r\nHost: x\r\nUser-Agent: quitter\r\nExpect: 100-continue\r\n"
                           "Content-Type: " + formType() + "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\n\r\n"));
  ASSERT_TRUE(serverHasRead(*waiter, d.port, waiter->sent())) << "waiting";
  EXPECT_FALSE(waiter->read(false, 300ms)) << "no 100 Continue before the slot";
  waiter->close();
  ASSERT_TRUE(serverClosed(*waiter, d.port)) << "answered busy, gave up";

  expectMatch(holder.finish().body, kPlainAnswer);
  EXPECT_FALSE(d.exitStatus(300ms)) << "one request counted of two";
  expectMatch(send(d.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
  EXPECT_EQ(d.exitStatus(10s), 0) << "the second counted request reached the limit";
  EXPECT_EQ(d.log().find("quitter"), std::string::npos);
}

// A request still waiting for the only slot shortly before its write limit
// passes is answered busy within the limit, instead of losing its
// connection without a byte, and is not counted; the holder, cut off by the
// same limit, is counted.
TEST(Glyphd, WaitingNearTheWriteLimitIsAnsweredBusy) {
  Daemon d({"OCR_WRITE_TIMEOUT=4s", "OCR_MAX_REQUESTS=3"});
  // Both sent at once, so that the waiter's limit passes hardly later than
  // the holder's: its answer falls due a second before, while the slot is
  // still held.
  std::map<std::string, std::unique_ptr<HalfSentRequest>> sent;
  for (std::string ua : {"a", "b"}) sent[ua] = std::make_unique<HalfSentRequest>(d.port, ua);
  ASSERT_TRUE(d.waitForLog("ocr request:"));
  const bool aHolds = count(d.log(), "ua=a\n") == 1;
  HalfSentRequest& holder = *sent[aHolds ? "a" : "b"];
  HalfSentRequest& waiter = *sent[aHolds ? "b" : "a"];

  auto busy = waiter.conn().read(false, 60s);
  ASSERT_TRUE(busy) << busy.error().message << "\n" << d.log();
  expectError(*busy, 503, "busy", "server busy");
  auto lost = holder.conn().read(false, 60s);
  EXPECT_FALSE(lost) << "the holder's answer is lost at its limit: " << lost->status;

  // Counted without a recognition, which could outlast the short limit in
  // a sanitizer build.
  const std::string notAnImage = request("POST", "/ocr", "not an image");
  EXPECT_EQ(send(d.port, notAnImage).status, 400);
  EXPECT_FALSE(d.exitStatus(300ms)) << "two requests counted of three";
  EXPECT_EQ(send(d.port, notAnImage).status, 400);
  EXPECT_EQ(d.exitStatus(10s), 0) << "the third counted request reached the limit";
  EXPECT_EQ(count(d.log(), "ocr request:"), 3u) << "the waiter never took a slot\n" << d.log();
}

TEST(Glyphd, WaitingRequestsTakeTheSlotInArrivalOrder) {
  Daemon d({"OCR_READ_TIMEOUT=10m", "OCR_WRITE_TIMEOUT=10m"});  // five pages in a row
  HalfSentRequest holder(d.port);
  ASSERT_TRUE(d.waitForLog("ua=holder"));
  std::vector<HttpConnection> waiting;
  for (std::string ua : {"first", "second", "third", "fourth"}) {
    auto c = HttpConnection::open(d.port);
    ASSERT_TRUE(c);
    const std::string req = postForm("/ocr", {imagePart()}, {"User-Agent: " + ua});
    ASSERT_TRUE(c->send(req));
    // Its head read by the daemon, which queues it for the slot in the same
    // step, before the next is sent.
    ASSERT_TRUE(serverHasRead(*c, d.port, headLength(req))) << ua;
    waiting.push_back(std::move(*c));
  }
  EXPECT_EQ(count(d.log(), "ocr request:"), 1u) << "nobody overtakes the holder";
  // The page answers at once while every slot is taken.
  EXPECT_EQ(send(d.port, request("GET", "/")).status, 200);

  expectMatch(holder.finish().body, kPlainAnswer);
  for (auto& c : waiting) {
    auto r = c.read(false, 300s);
    ASSERT_TRUE(r);
    expectMatch(r->body, kPlainAnswer);
  }
  expectMatch(d.log(), "ua=holder\n(.*\n)*.*ua=first\n(.*\n)*.*ua=second\n(.*\n)*.*ua=third\n(.*\n)*.*ua=fourth\n");
}

TEST(Glyphd, SeveralSlotsRunAtOnce) {
  // Generous time limits: the fourth request waits while three pages are read,
  // which takes long in a sanitizer build on a small machine.
  Daemon d({"OCR_MAX_INFLIGHT=3", "OCR_READ_TIMEOUT=10m", "OCR_WRITE_TIMEOUT=10m"});
  std::map<std::string, std::unique_ptr<HalfSentRequest>> requests;
  for (std::string ua : {"h1", "h2", "h3", "h4"}) requests[ua] = std::make_unique<HalfSentRequest>(d.port, ua);
  // Which three take the slots is the daemon's choice: each connection's
  // head is read on its own, so the order of connecting decides nothing. The
  // three hold their slots until their bodies are complete; finishing the
  // waiting one first would wait for ever.
  ASSERT_TRUE(d.waitForLog("ocr request:", 10s, 3)) << d.log();
  const std::string started = d.log();
  std::vector<std::string> order;  // the running three, then the waiting one
  for (const auto& [ua, r] : requests)
    if (count(started, "ua=" + ua + "\n") == 1) order.push_back(ua);
  ASSERT_EQ(order.size(), 3u) << started;
  for (const auto& [ua, r] : requests)
    if (count(started, "ua=" + ua + "\n") == 0) order.push_back(ua);

  for (const auto& ua : order) expectMatch(requests[ua]->finish().body, kPlainAnswer);
  // The fourth started only once an answer had given its slot back.
  const std::string log = d.log();
  EXPECT_LT(log.find("ocr ok:"), log.find("ua=" + order.back() + "\n")) << log;
  EXPECT_EQ(count(log, "ocr request:"), 4u);
}

TEST(Glyphd, RequestLimitStopsAfterTheThirdAnswer) {
  Daemon d({"OCR_MAX_REQUESTS=3"});
  EXPECT_EQ(send(d.port, postForm("/ocr", {imagePart()})).status, 200);
  EXPECT_EQ(send(d.port, request("POST", "/debug/boxes", "not an image")).status, 400);  // failures count
  EXPECT_EQ(send(d.port, request("GET", "/")).status, 200);                          // pages do not
  EXPECT_FALSE(d.exitStatus(300ms));
  HttpReply third = send(d.port, postForm("/debug/ocr", {imagePart()}));
  EXPECT_EQ(third.status, 200);
  expectMatch(third.body, "Hello World 2024");
  EXPECT_EQ(third.header("Connection"), "close") << "the answer that reaches the limit";
  EXPECT_EQ(d.exitStatus(10s), 0);
}

// With a limit of one, the answer that reaches it says "Connection: close",
// and a request pipelined behind it is never read: its connection closes
// without an answer. A request already waiting for the slot on another
// connection is still served and counted, and its answer closes too.
TEST(Glyphd, RequestLimitHoldsAgainstPipelinedRequests) {
  Daemon d({"OCR_MAX_REQUESTS=1"});
  const std::string first = postForm("/ocr", {imagePart()}, {"User-Agent: first"});
  const std::string pipelined = postForm("/ocr", {imagePart()}, {"User-Agent: pipelined"});
  auto conn = HttpConnection::open(d.port);
  ASSERT_TRUE(conn);
  const size_t held = headLength(first) + 10;  // the slot is held while the rest is awaited
  ASSERT_TRUE(conn->send(first.substr(0, held)));
  ASSERT_TRUE(d.waitForLog("ua=first"));

  auto waiter = HttpConnection::open(d.port);
  ASSERT_TRUE(waiter);
  // Quick to answer once it holds the slot, even in a sanitizer build.
  const std::string waiting = request("POST", "/ocr", "not an image", {"User-Agent: waiter"});
  ASSERT_TRUE(waiter->send(waiting));
  ASSERT_TRUE(serverHasRead(*waiter, d.port, waiting.size())) << "waiting for the slot";

  ASSERT_TRUE(conn->send(first.substr(held) + pipelined));
  auto answer = conn->read(false, 60s);
  ASSERT_TRUE(answer) << answer.error().message;
  expectMatch(answer->body, kPlainAnswer);
  EXPECT_EQ(answer->header("Connection"), "close");
  auto unread = conn->read(false, 30s);
  ASSERT_FALSE(unread) << "the pipelined request was answered: " << unread->status;
  EXPECT_EQ(unread.error().message, "connection closed");

  auto served = waiter->read(false, 60s);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->status, 400);
  expectMatch(served->body, R"("code":"invalid_image")");
  EXPECT_EQ(served->header("Connection"), "close");
  EXPECT_EQ(d.exitStatus(10s), 0);
  const std::string log = d.log();
  EXPECT_EQ(count(log, "ocr ok:"), 1u) << log;
  EXPECT_EQ(count(log, "ocr request:"), 2u) << log;
  EXPECT_EQ(count(log, "ua=pipelined"), 0u) << log;
}

TEST(Glyphd, ShutdownLetsARunningRequestFinish) {
  Daemon d;
  // Quick to answer once complete, even in a sanitizer build.
  HalfSentRequest running(d.port, "holder", "not an image, but a request all the same");
  ASSERT_TRUE(d.waitForLog("ua=holder"));
  HttpReply r = send(d.port, request("POST", "/shutdown"));
  expectJson(r, 200);
  EXPECT_EQ(r.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(r.header("Connection"), "close") << "a request sent behind it would be read before the stop";
  for (auto end = Clock::now() + 10s; HttpConnection::open(d.port) && Clock::now() < end;)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(HttpConnection::open(d.port)) << "the listener is closed";
  HttpReply answer = running.finish();
  EXPECT_EQ(answer.status, 400);
  expectMatch(answer.body, R"("code":"invalid_image")");
  EXPECT_EQ(d.exitStatus(10s), 0);
}

TEST(Glyphd, ShutdownCutsOffARequestAfterFiveSeconds) {
  Daemon d;
  HalfSentRequest stuck(d.port);
  ASSERT_TRUE(d.waitForLog("ua=holder"));
  auto start = Clock::now();
  EXPECT_EQ(send(d.port, request("POST", "/shutdown")).status, 200);
  EXPECT_EQ(d.exitStatus(15s), 0);
  EXPECT_GE(Clock::now() - start, 4500ms);
  EXPECT_TRUE(stuck.conn().closedWithin(1s));
}

// A page of another site must not stop the service through the user's
// browser: the browser's "Origin" and "Sec-Fetch-Site" tell such a request,
// in any of their headers, and so does a Host name that another site may
// have pointed at this machine; it is refused and logged. This server's
// own origin by address still stops it. (Requests with neither header stop
// it in the tests above.)
TEST(Glyphd, ShutdownFromAnotherSiteIsRefused) {
  Daemon d;
  const std::string self = "127.0.0.1:" + std::to_string(d.port);
  const std::string rebound = "evil.example:" + std::to_string(d.port);
  struct Case {
    std::string host;
    std::vector<std::string> headers;
  };
  auto shutdown = [](const Case& c) {
    std::string req = "POST /shutdown HTTP/1.1\r\nHost: " + c.host + "\r\n";
    for (const auto& h : c.headers) req += h + "\r\n";
    return req + "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n\r\na=b";
  };
  const Case refused[] = {
      {self, {"Origin: http://evil.example"}},
      {self, {"Origin: null"}},
      {self, {"Origin: https://" + self}},
      {self, {"Origin: http://127.0.0.1:1"}},
      {self, {"Sec-Fetch-Site: cross-site"}},
      {self, {"Sec-Fetch-Site: same-site"}},
      {self, {"Origin: http://" + self, "Sec-Fetch-Site: cross-site"}},
      {self, {"Origin: http://evil.example\tx"}},
      {self, {"Origin: http://" + self, "Origin: http://evil.example"}},
      {self, {"Sec-Fetch-Site: same-origin", "Sec-Fetch-Site: cross-site"}},
      {rebound, {"Origin: http://" + rebound, "Sec-Fetch-Site: same-origin"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.headers.back());
    expectError(send(d.port, shutdown(c)), 403, "forbidden", "cross-site shutdown refused");
  }
  EXPECT_FALSE(d.exitStatus(300ms)) << "nothing stopped";
  const std::string log = d.log();
  EXPECT_EQ(count(log, "shutdown refused: remote=127.0.0.1:"), std::size(refused)) << log;
  const std::string selfPattern = "127\\.0\\.0\\.1:" + std::to_string(d.port);
  expectMatch(log, R"(shutdown refused: remote=127\.0\.0\.1:\d+ origin=http://evil\.example sec-fetch-site= host=)" +
                       selfPattern + "\n");
  expectMatch(log, R"(origin=http://evil\.example\\tx sec-fetch-site= )");
  expectMatch(log, "origin=http://" + selfPattern + R"(, http://evil\.example sec-fetch-site= host=)");
  expectMatch(log, "origin=http://evil\\.example:" + std::to_string(d.port) +
                       " sec-fetch-site=same-origin host=evil\\.example:" + std::to_string(d.port) + "\n");

  HttpReply stop = send(d.port, shutdown({self, {"Origin: http://" + self, "Sec-Fetch-Site: same-origin"}}));
  expectJson(stop, 200);
  EXPECT_EQ(stop.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(d.exitStatus(10s), 0);
}

// SIGTERM and SIGINT start the same graceful stop as "POST /shutdown": the
// running request is answered, the process exits with status 0, and a second
// signal during the stop changes nothing.
TEST(Glyphd, StopSignalsLetARunningRequestFinish) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Daemon d;
    HalfSentRequest running(d.port, "holder", "not an image, but a request all the same");
    ASSERT_TRUE(d.waitForLog("ua=holder"));
    ASSERT_EQ(::kill(d.pid(), sig), 0);
    for (auto end = Clock::now() + 10s; HttpConnection::open(d.port) && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(HttpConnection::open(d.port)) << "the listener is closed";
    ASSERT_EQ(::kill(d.pid(), sig), 0);
    HttpReply answer = running.finish();
    EXPECT_EQ(answer.status, 400);
    expectMatch(answer.body, R"("code":"invalid_image")");
    EXPECT_EQ(d.exitStatus(10s), 0) << d.log();
  }
}

// Requests still waiting for the only slot when the stop's grace ends get
// their route's busy answer before the process exits; the holder, working
// past the grace, is cut off without one.
TEST(Glyphd, WaitersAtTheEndOfTheGraceAreAnsweredBusy) {
  Daemon d;
  HalfSentRequest holder(d.port);
  ASSERT_TRUE(d.waitForLog("ua=holder"));
  struct Waiter {
    std::string route;
    std::optional<HttpConnection> conn;
  } waiters[] = {{"/ocr", {}}, {"/debug/boxes", {}}, {"/debug/ocr", {}}};
  for (auto& w : waiters) {
    auto c = HttpConnection::open(d.port);
    ASSERT_TRUE(c);
    const std::string req = postForm(w.route, {imagePart()}, {"User-Agent: waiter"});
    ASSERT_TRUE(c->send(req));
    ASSERT_TRUE(serverHasRead(*c, d.port, headLength(req))) << w.route << ": waiting, not idle, at the stop";
    w.conn.emplace(std::move(*c));
  }
  EXPECT_EQ(send(d.port, request("POST", "/shutdown")).status, 200);

  for (auto& w : waiters) {
    SCOPED_TRACE(w.route);
    auto r = w.conn->read(false, 60s);
    ASSERT_TRUE(r) << r.error().message << "\n" << d.log();
    if (w.route == "/debug/ocr") {
      EXPECT_EQ(r->status, 200);
      EXPECT_NE(r->body.find("server busy"), std::string::npos) << r->body;
    } else {
      expectError(*r, 503, "busy", "server busy");
    }
  }
  auto lost = holder.conn().read(false, 60s);
  EXPECT_FALSE(lost) << "the holder is cut off: " << lost->status;
  EXPECT_EQ(d.exitStatus(30s), 0);
  EXPECT_EQ(count(d.log(), "ua=waiter"), 0u) << "no waiter took the slot";
}

// ---- Time limits, start-up and the log -------------------------------------------

TEST(Glyphd, ReadTimeLimitCutsOffSlowClients) {
  Daemon d({"OCR_READ_TIMEOUT=1s"});
  auto slow = HttpConnection::open(d.port);
  ASSERT_TRUE(slow);
  ASSERT_TRUE(slow->send("POST /ocr HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow->closedWithin(5s));

  auto idle = HttpConnection::open(d.port);
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(request("GET", "/")));
  ASSERT_TRUE(idle->read());
  EXPECT_TRUE(idle->closedWithin(5s)) << "a kept-alive connection waits no longer";
  EXPECT_EQ(send(d.port, request("GET", "/")).status, 200);
}

// The read limit counts the client's time, not the queue: requests that
// wait for the only slot past the limit are read once they hold it. Two
// slow senders hold the slot one after the other, each cut off a read limit
// after it began reading; behind them a request sent whole and one that
// waits for "100 Continue" are served.
TEST(Glyphd, WaitingForASlotDoesNotCountAgainstTheReadLimit) {
  constexpr auto kReadLimit = 2s;
  Daemon d({"OCR_READ_TIMEOUT=2s"});
  HalfSentRequest first(d.port, "first");
  ASSERT_TRUE(d.waitForLog("ua=first"));

  const std::string body = multipart({imagePart()});
  // A connection whose request head the daemon has read and queued for the
  // slot; its body not sent yet.
  auto queued = [&](const std::string& ua, std::vector<std::string> headers = {}) {
    auto c = HttpConnection::open(d.port);
    EXPECT_TRUE(c);
    headers.push_back("User-Agent: " + ua);
    const std::string req = postForm("/ocr", {imagePart()}, headers);
    EXPECT_TRUE(c->send(req.substr(0, headLength(req))));
    EXPECT_TRUE(serverHasRead(*c, d.port, headLength(req))) << ua;
    return std::move(*c);
  };
  auto slow = queued("slow");
  ASSERT_TRUE(slow.send(body.substr(0, body.size() / 2)));  // and no more
  auto whole = queued("whole");
  ASSERT_TRUE(whole.send(body));
  const auto wholeSent = Clock::now();
  auto continued = queued("continued", {"Expect: 100-continue"});

  const std::string timedOut =
      R"(^\{"status":"error","error":\{"code":"read_failed","message":"read tcp [^"]*: i/o timeout"\}\}\n$)";
  auto firstCut = first.conn().read(false, 60s);
  const auto slowHoldsTheSlot = Clock::now();
  ASSERT_TRUE(firstCut) << firstCut.error().message;
  expectMatch(firstCut->body, timedOut);
  auto slowCut = slow.read(false, 60s);
  ASSERT_TRUE(slowCut) << slowCut.error().message;
  expectMatch(slowCut->body, timedOut);
  EXPECT_GE(Clock::now() - slowHoldsTheSlot, kReadLimit / 2) << "cut off a read limit after it took the slot";

  auto served = whole.read(false, 120s);
  ASSERT_TRUE(served) << served.error().message;
  expectMatch(served->body, kPlainAnswer);
  EXPECT_GE(Clock::now() - wholeSent, kReadLimit) << "it waited past the read limit";
  auto interim = continued.read(false, 120s);
  ASSERT_TRUE(interim) << interim.error().message;
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(continued.send(body));
  auto answer = continued.read(false, 120s);
  ASSERT_TRUE(answer) << answer.error().message;
  expectMatch(answer->body, kPlainAnswer);
}

// The descriptor limit of `pid` (soft, hard).
std::pair<rlim_t, rlim_t> descriptorLimit(pid_t pid) {
  rlimit limit{};
  EXPECT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0) << std::strerror(errno);
  return {limit.rlim_cur, limit.rlim_max};
}

// With every descriptor held by connections that send nothing, a normal
// request is still served at once: the connections that have waited
// longest make room. Without that it waited for the read limit (a minute
// here) to free descriptors. And at start-up the daemon raises its soft
// descriptor limit to the hard one.
TEST(Glyphd, KeepsServingWhenDescriptorsRunOut) {
  rlimit mine{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &mine), 0);
  ASSERT_GE(mine.rlim_cur, 400u) << "this test holds 300 connections";
  rlimit lowered = mine;
  lowered.rlim_cur = std::min<rlim_t>(512, mine.rlim_max / 2);  // inherited by the daemon
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  Daemon d({"OCR_READ_TIMEOUT=60s"}, /*waitReady=*/false);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &mine), 0);
  d.ready();
  EXPECT_EQ(descriptorLimit(d.pid()), std::make_pair(mine.rlim_max, mine.rlim_max));

  // A few hundred connections are more than the daemon can now hold.
  rlimit few{128, 128};
  ASSERT_EQ(::prlimit(d.pid(), RLIMIT_NOFILE, &few, nullptr), 0) << std::strerror(errno);
  std::vector<HttpConnection> silent;
  for (int i = 0; i < 300; ++i) {
    auto c = HttpConnection::open(d.port);
    ASSERT_TRUE(c) << c.error().message;
    silent.push_back(std::move(*c));
  }
  EXPECT_TRUE(silent.front().closedWithin(30s)) << "the longest idle connection was kept";
  for (int i = 0; i < 3; ++i) {
    auto reply = exchange(d.port, request("GET", "/"), false, 30s);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 200);
  }
  expectMatch(send(d.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
}

TEST(Glyphd, PortInUseIsFatal) {
  PortBlocker busy;
  Daemon d({}, /*waitReady=*/false, busy.port);
  EXPECT_EQ(d.exitStatus(60s), 1);
  const std::string addr = "127.0.0.1:" + std::to_string(busy.port);
  expectMatch(d.log(), "glyphd listening on " + addr + "\n.*listen tcp " + addr + ": bind: address already in use\n$");
}

TEST(Glyphd, LogFile) {
  ScratchDir dir;
  {  // Created with its parents; appended to.
    const std::string logDir = dir / "a/b";
    dir.write("a/b/glyphd.log", "an earlier line\n");
    ::chmod((dir / "a/b/glyphd.log").c_str(), 0644);
    Daemon d({"OCR_LOG_DIR=" + logDir});
    EXPECT_EQ(send(d.port, request("POST", "/shutdown")).status, 200);
    EXPECT_EQ(d.exitStatus(10s), 0);
    expectMatch(readText(logDir + "/glyphd.log"),
                R"(^an earlier line\n(.*\n)*\d{4}/\d\d/\d\d \d\d:\d\d:\d\d glyphd listening on 127\.0\.0\.1:\d+\n$)");
    EXPECT_EQ(d.log(), "") << "nothing on standard output";
  }
  {
    const std::string logDir = dir / "new/deeper";
    Daemon d({"OCR_LOG_DIR=" + logDir});
    struct stat st{};
    ASSERT_EQ(::stat(logDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    ASSERT_EQ(::stat((logDir + "/glyphd.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(readText(logDir + "/glyphd.log").find("glyphd listening on"), std::string::npos);
  }
  {  // A file where the directory should be: the log stays on standard output.
    dir.write("plain", "x");
    const std::string path = dir / "plain/glyphd.log";
    Daemon d({"OCR_LOG_DIR=" + dir / "plain"});
    expectMatch(d.log(), "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Failed to open log file " + path + ": open " +
                             path + ": Not a directory\n(.*\n)*.*glyphd listening on ");
  }
}

// ---- The profiling listener -------------------------------------------------------

TEST(Glyphd, ProfilingListener) {
  const uint16_t pprof = freePort();
  Daemon d({"OCR_PPROF_ADDR=127.0.0.1:" + std::to_string(pprof)});
  EXPECT_TRUE(d.waitForLog("ocr pprof listening on 127.0.0.1:" + std::to_string(pprof) + "\n"));
  // The line is written just before the listener binds.
  ASSERT_TRUE(takesConnections(pprof, 10s));

  HttpReply index = send(pprof, request("GET", "/debug/pprof/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("href=\"profile?seconds=30\""), std::string::npos);

  HttpReply threads = send(pprof, request("GET", "/debug/pprof/threads"));
  EXPECT_EQ(threads.status, 200);
  expectMatch(threads.body, R"(^threads: \d+\n\d+ glyphd [RSD] \((running|sleeping|disk sleep)\)\n)");

  HttpReply memory = send(pprof, request("GET", "/debug/pprof/memory"));
  expectMatch(memory.body, R"(VmRSS:\s+\d+ kB\n)");

  // The CPU profile in the profiler's binary format: a header of five words
  // (0, 3, 0, sampling period, 0).
  HttpReply profile = send(pprof, request("GET", "/debug/pprof/profile?seconds=1"));
  EXPECT_EQ(profile.status, 200);
  EXPECT_EQ(profile.header("Content-Type"), "application/octet-stream");
  ASSERT_GE(profile.body.size(), 5 * sizeof(uintptr_t));
  const auto* words = reinterpret_cast<const uintptr_t*>(profile.body.data());
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);

  EXPECT_EQ(send(pprof, request("GET", "/debug/pprof/nothing")).status, 404);
  EXPECT_EQ(send(pprof, request("GET", "/")).status, 404);

  // It outlives the graceful stop's start: the main server is gone, it answers.
  EXPECT_EQ(send(d.port, request("POST", "/shutdown")).status, 200);
  EXPECT_EQ(d.exitStatus(10s), 0);
}

// Names in `dir`, "." and ".." aside.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  return names;
}

// A profile asking for days ends when its client goes, so later profiles
// are not refused as "in use"; its file under $TMPDIR is gone while it runs,
// after it ends, and when the process stops in the middle of one.
TEST(Glyphd, ProfileEndsWithItsClientAndLeavesNoFiles) {
  ScratchDir tmp;
  const uint16_t pprof = freePort();
  Daemon d({"OCR_PPROF_ADDR=127.0.0.1:" + std::to_string(pprof), "TMPDIR=" + tmp.path()});
  ASSERT_TRUE(takesConnections(pprof, 10s));
  const std::string probe = request("GET", "/debug/pprof/profile?seconds=1");
  // Sends a profile of 999999 seconds and returns its connection once it
  // holds the profiler, which a probe meets as "in use". A probe that came
  // first ran instead, and the long one met it busy: then again.
  auto startLongProfile = [&]() -> std::optional<HttpConnection> {
    for (int tries = 0; tries < 5; ++tries) {
      auto conn = HttpConnection::open(pprof);
      if (!conn || !conn->send(request("GET", "/debug/pprof/profile?seconds=999999"))) return std::nullopt;
      HttpReply r = send(pprof, probe);
      if (r.status == 500) {
        EXPECT_EQ(r.body, "Could not enable CPU profiling: cpu profiling already in use\n");
        return std::move(*conn);
      }
    }
    return std::nullopt;
  };

  // The profile's file loses its name right after the profiler has started.
  auto running = startLongProfile();
  ASSERT_TRUE(running);
  auto noFiles = [&] {
    for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(10ms))
      if (entries(tmp.path()).empty()) return true;
    return false;
  };
  EXPECT_TRUE(noFiles()) << "files of a running profile";
  EXPECT_EQ(send(pprof, probe).status, 500) << "the long profile ended by itself";
  running->close();
  int status = 500;
  for (auto end = Clock::now() + 30s; status == 500 && Clock::now() < end; std::this_thread::sleep_for(20ms))
    status = send(pprof, probe).status;
  EXPECT_EQ(status, 200) << "the profile ran on after its client had gone";
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});

  running = startLongProfile();
  ASSERT_TRUE(running);
  EXPECT_EQ(send(d.port, request("POST", "/shutdown")).status, 200);
  EXPECT_EQ(d.exitStatus(10s), 0);
  EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{}) << "files of a profile cut off by the stop";
  running->close();
}

TEST(Glyphd, ProfilingListenerOnABusyPortLeavesTheServiceRunning) {
  PortBlocker busy;
  Daemon d({"OCR_PPROF_ADDR=127.0.0.1:" + std::to_string(busy.port)});
  EXPECT_TRUE(d.waitForLog("ocr pprof serve: listen tcp 127.0.0.1:" + std::to_string(busy.port) +
                           ": bind: address already in use\n"));
  expectMatch(send(d.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
}

// ---- The model pack ---------------------------------------------------------------

// The real models packed the way most users would: 7-Zip, AES-256, deflated
// AE-2 entries. The model directory holds nothing else, so only the pack can
// have given the service its models.
TEST(Glyphd, ServesFromA7zAes256Pack) {
  if (std::system("command -v 7z >/dev/null 2>&1") != 0) GTEST_SKIP() << "7z not installed";
  ScratchDir models;
  const std::string cmd = "cd '" GLYPHD_MODELS_DIR "' && 7z a -tzip -bd -mem=AES256 -p'pack pw' '" +
                          models / "fwdata.bin" +
                          "' det_mobile.onnx rec_mobile.onnx dict.txt textline_ori.onnx >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Daemon d({"OCR_MODEL_DIR=" + models.path(), "OCR_PACK_PASSWORD=pack pw"});
  HttpReply r = send(d.port, postForm("/ocr", {imagePart()}));
  expectJson(r, 200);
  expectMatch(r.body, kPlainAnswer);
  EXPECT_EQ(d.log().find("failed"), std::string::npos) << d.log();
}

// Every line of a log; true when each one is a whole record of its own,
// also for readers that end a line at NEL or at U+2028 or U+2029.
bool everyLineIsARecord(const std::string& log) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (!std::regex_search(line, std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) return false;
  }
  for (std::string_view end : {"\r", "\u0085", "\u2028", "\u2029"})
    if (log.find(end) != std::string::npos) return false;
  return log.find('\0') == std::string::npos;
}

// Nothing a client sends can start a log line of its own or flood one:
// file names, the user agent and error texts that quote the request have
// their control characters and line separators escaped in the log, and a
// long value is cut there, while the answers show them whole.
TEST(Glyphd, RequestTextCannotForgeLogLines) {
  Daemon d;
  const std::string forged = "a\r\nFAKE LOG LINE\r\n.png";
  HttpReply page = send(d.port, postForm("/debug/ocr", {{"image", pagePng(),
                                                          "; filename*=UTF-8''a%0D%0AFAKE%20LOG%20LINE%0D%0A.png"}},
                                         {"User-Agent: probe\tone"}));
  EXPECT_NE(page.body.find("文件：" + forged + "<"), std::string::npos) << "the page shows the name as it is";

  std::string longName;
  for (int i = 0; i < 6666; i++) longName += "文";
  longName += ".png";  // 20,002 bytes
  HttpReply named = send(d.port, postForm("/debug/ocr", {{"image", pagePng(), "; filename=\"" + longName + "\""}},
                                          {"User-Agent: x\u0085FORGED\u2028y"}));
  EXPECT_NE(named.body.find("文件：" + longName + "<"), std::string::npos) << "the page shows the whole name";

  const std::string nulHeader = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"image\"\r\nX: a" +
                                std::string(1, '\0') + "b\r\n\r\nv\r\n--" + kBoundary + "--\r\n";
  HttpReply nul = send(d.port, request("POST", "/ocr", nulHeader, {"Content-Type: " + formType()}));
  expectError(nul, 400, "read_failed", "malformed MIME header line: X: a\\u0000b");

  ASSERT_TRUE(d.waitForLog("ocr read failed:"));
  const std::string log = d.log();
  EXPECT_TRUE(everyLineIsARecord(log)) << log;
  EXPECT_EQ(log.find("\nFAKE"), std::string::npos) << log;
  expectMatch(log, R"(debug/ocr request: remote=\S+ method=POST len=\d+ ua=probe\\tone\n)");
  expectMatch(log, R"(debug/ocr ok: name=a\\r\\nFAKE LOG LINE\\r\\n\.png bytes=)");
  expectMatch(log, R"(ocr read failed: malformed MIME header line: X: a\\x00b\n)");
  expectMatch(log, R"(debug/ocr request: remote=\S+ method=POST len=\d+ ua=x\\u0085FORGED\\u2028y\n)");
  expectMatch(log, "debug/ocr ok: name=(文){85}\\.\\.\\. bytes=");  // 255 bytes and the marker
}

// An option of megabytes gets a short error: the quoted input stops at 64
// bytes, in the answer and in the log; a short input is quoted whole.
TEST(Glyphd, ErrorTextsQuoteLongInputShort) {
  Daemon d;
  auto message = [](const std::string& number) {
    return "json: cannot unmarshal number " + number + " into Go struct field ocrOptions.textDetThresh of type float64";
  };
  struct Case {
    std::string options, message;
  } cases[] = {
      {R"({"textDetThresh":)" + std::string(3000000, '9') + "}", message(std::string(64, '9') + "...")},
      {R"({"textDetThresh":1e400})", message("1e400")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const size_t logBefore = d.log().size();
    HttpReply r = send(d.port, postForm("/ocr", {imagePart(), {"options", c.options}}));
    ASSERT_LT(r.body.size(), 1000u) << "the answer quotes the input whole";
    expectError(r, 400, "read_failed", c.message);
    ASSERT_TRUE(d.waitForLog("ocr read failed: " + c.message + "\n"));
    EXPECT_LT(d.log().size() - logBefore, 1000u) << "two short lines";
  }
}

// ---- Bad input ------------------------------------------------------------------

TEST(Glyphd, MalformedRequestsAreRefusedAndTheServiceGoesOn) {
  Daemon d;
  struct Case {
    std::string name, bytes;
    int status;
  } cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"bad content length", "POST /ocr HTTP/1.1\r\nHost: x\r\nContent-Length: -4\r\n\r\n", 400},
      {"header over 1 MB", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n", 431},
      {"broken chunked body",
       "POST /ocr HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: image/png\r\n\r\nzz\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(d.port, c.bytes, false, 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  // Still serving, and still reading.
  expectMatch(send(d.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
}

}  // namespace
}  // namespace glyphd
