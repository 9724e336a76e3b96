// The real glyphd broken on purpose: clients that vanish or stall, stops and
// the request limit while requests wait, a start-up with damaged models or
// settings. Whatever happens, the process neither crashes nor hangs, no slot
// is lost (the next request on the only slot is served), and no file or
// descriptor is left behind.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "support/glyphd_process.h"
#include "support/http_client.h"
#include "support/scratch_dir.h"
#include "support/test_models.h"

namespace glyphd {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kPlainAnswer =
    R"(^\{"status":"ok","text":"Hello World 2024\\nglyphd reads text","meta":\{"elapsedMs":\d+,"engine":"onnxruntime","format":"png"\}\}\n$)";

void expectMatch(const std::string& text, const std::string& pattern) {
  EXPECT_TRUE(std::regex_search(text, std::regex(pattern))) << "pattern: " << pattern << "\ntext: " << text;
}

HttpReply send(uint16_t port, const std::string& req) {
  auto reply = exchange(port, req, false, 300s);  // sanitizer builds on small machines are slow
  EXPECT_TRUE(reply) << (reply ? "" : reply.error().message);
  return reply ? *reply : HttpReply{};
}

// What the service left in its temporary directory.
std::vector<std::string> leftIn(const ScratchDir& tmp) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  return names;
}

size_t openFiles(pid_t pid) {
  std::error_code gone;  // the process ended: the failed checks around say so
  auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", gone);
  return static_cast<size_t>(std::distance(it, fs::directory_iterator{}));
}

// glyphd on a single slot with a private temporary directory. check() ends a
// test: the page is still recognised on the one slot, the process still
// runs, and neither a temporary file nor a descriptor outlives its request.
class Service {
 public:
  explicit Service(std::vector<std::string> env = {}) : daemon_(withDefaults(std::move(env), tmp_)) {
    expectMatch(send(daemon_.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
    baseline_ = openFiles(daemon_.pid());
  }

  Daemon& operator*() { return daemon_; }
  Daemon* operator->() { return &daemon_; }

  void check() {
    expectMatch(send(daemon_.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
    EXPECT_FALSE(daemon_.exitStatus(0ms)) << daemon_.log();
    size_t files = 0;
    for (auto end = Clock::now() + 5s; (files = openFiles(daemon_.pid())) > baseline_ && Clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    EXPECT_LE(files, baseline_) << "descriptors left open";
    EXPECT_EQ(leftIn(tmp_), std::vector<std::string>{}) << "files left in TMPDIR";
  }

 private:
  static std::vector<std::string> withDefaults(std::vector<std::string> env, const ScratchDir& tmp) {
    env.insert(env.begin(), {"OCR_MAX_INFLIGHT=1", "TMPDIR=" + tmp.path()});
    return env;
  }

  ScratchDir tmp_;
  Daemon daemon_;
  size_t baseline_ = 0;
};

// A multipart upload with `fileBytes` bytes of file data and no declared
// length (chunked), so that it is read whatever its size.
std::string chunkedUpload(size_t fileBytes) {
  std::string body = multipart({{"image", std::string(fileBytes, 'a'), "; filename=\"big.png\""}});
  std::string out = "POST /ocr HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Type: " + formType() +
                    "\r\n\r\n";
  for (size_t at = 0; at < body.size(); at += 65536) {
    std::string chunk = body.substr(at, 65536);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    out += size + std::string("\r\n") + chunk + "\r\n";
  }
  return out + "0\r\n\r\n";
}

// Fourteen lines of text: a long answer with boxes, a long recognition.
const std::string& densePage() {
  static const std::string png = [] {
    std::string text;
    for (int i = 0; i < 14; ++i) text += "line " + std::to_string(i) + " of the page with a box for every character\n";
    return testmodels::runCommand({"convert", "-size", "900x700", "xc:white", "-font", "DejaVu-Sans", "-pointsize",
                                   "20", "-fill", "black", "-interline-spacing", "12", "-annotate", "+30+40", text,
                                   "png:-"});
  }();
  return png;
}

// ---- Clients that go or stall ---------------------------------------------------

TEST(Faults, ClientGoneMidUpload) {
  // The file data above OCR_MAX_BYTES goes to a temporary file.
  Service s({"OCR_MAX_BYTES=10000"});
  struct Case {
    std::string name, req;
    bool reset;
  } cases[] = {
      {"declared length, closed", postForm("/ocr", {imagePart()}), false},
      {"declared length, reset", postForm("/ocr", {imagePart()}), true},
      {"chunked, spooled, closed", chunkedUpload(1 << 20), false},
      {"chunked, spooled, reset", chunkedUpload(1 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t failed = count(s->log(), "ocr read failed: ");
    auto conn = HttpConnection::open(s->port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(c.req.substr(0, c.req.size() / 2)));
    std::this_thread::sleep_for(100ms);
    conn->close(c.reset);
    for (auto end = Clock::now() + 5s; count(s->log(), "ocr read failed: ") == failed && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(s->log(), "ocr read failed: "), failed + 1) << "the body read fails and the slot is let go";
  }
  // The whole spooled upload is refused, its temporary file gone with it.
  HttpReply r = send(s->port, chunkedUpload(1 << 20));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":{\"code\":\"read_failed\",\"message\":\"payload too large\"}}\n");
  s.check();
}

TEST(Faults, ClientGoneMidAnswer) {
  Service s;
  const std::string req = postForm("/ocr?boxes=1", {{"image", densePage(), "; filename=\"dense.png\""}});

  HttpReply whole = send(s->port, req);
  ASSERT_EQ(whole.status, 200);
  EXPECT_GT(whole.body.size(), 20000u) << whole.body;

  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    // A small receive window, so that most of the answer waits in the server.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s->port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char first[64];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);
    EXPECT_EQ(std::string(first, 12), "HTTP/1.1 200");
    if (reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd);
  }
  s.check();
}

TEST(Faults, HeadersWithoutTheBodyMeetTheReadTimeLimit) {
  Service s({"OCR_READ_TIMEOUT=1s"});
  for (std::string type : {formType(), std::string("image/png")}) {
    SCOPED_TRACE(type);
    auto conn = HttpConnection::open(s->port);
    ASSERT_TRUE(conn);
    auto start = Clock::now();
    ASSERT_TRUE(conn->send("POST /ocr HTTP/1.1\r\nHost: x\r\nContent-Type: " + type +
                           "\r\nContent-Length: 5000\r\n\r\n"));
    auto r = conn->read(false, 10s);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_GE(Clock::now() - start, 900ms);
    EXPECT_EQ(r->status, 400);
    expectMatch(r->body, R"(^\{"status":"error","error":\{"code":"read_failed","message":"[^"]*i/o timeout"\}\}\n$)");
    EXPECT_TRUE(conn->closedWithin(2s));
  }
  EXPECT_EQ(count(s->log(), "ocr read failed: "), 2u);
  s.check();
}

TEST(Faults, ClientThatNeverReadsLosesItsAnswerAtTheWriteTimeLimit) {
  // The limit passes long before the recognition of the page ends: fourteen
  // lines read one after another take many times 100 ms on any machine (the
  // two-line page took 82 ms on a quiet one).
  ScratchDir tmp;
  Daemon d({"OCR_MAX_INFLIGHT=1", "OCR_WRITE_TIMEOUT=100ms", "TMPDIR=" + tmp.path()});
  const std::string req = postForm("/ocr?boxes=1", {{"image", densePage(), "; filename=\"dense.png\""}});
  for (size_t i = 1; i <= 2; ++i) {
    auto conn = HttpConnection::open(d.port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->send(req));
    auto lost = conn->read(false, 10s);
    ASSERT_FALSE(lost) << lost->status << " " << lost->body;
    EXPECT_EQ(lost.error().message, "connection closed") << "not one byte of the answer";
    // The handler runs to its end and lets the only slot go to the next one.
    for (auto end = Clock::now() + 300s; count(d.log(), "ocr ok:") < i && Clock::now() < end;)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(d.log(), "ocr ok:"), i) << d.log();
  }
  EXPECT_EQ(count(d.log(), "ocr request:"), 2u);
  EXPECT_FALSE(d.exitStatus(0ms));
  EXPECT_EQ(leftIn(tmp), std::vector<std::string>{});
}

// ---- Stops while requests run and wait --------------------------------------------

// One request holds the only slot, two more wait for it; `stop` then starts the
// graceful stop. Every request already in the service is answered, and the
// process ends with status 0.
// The running and the waiting requests send bodies that are no image: each is
// answered as soon as it holds the slot, so all of them fit in the stop's
// grace period even in a sanitizer build on a small machine.
void stopWithWaitingRequests(const std::vector<std::string>& env, bool byShutdown) {
  ScratchDir tmp;
  std::vector<std::string> vars = env;
  vars.push_back("OCR_MAX_INFLIGHT=1");
  vars.push_back("TMPDIR=" + tmp.path());
  Daemon d(vars);
  const std::string notAnImage = "not an image, but a request all the same";
  const std::string refused = R"(^\{"status":"error","error":\{"code":"invalid_image",)";
  HalfSentRequest holder(d.port, "holder", notAnImage);
  ASSERT_TRUE(d.waitForLog("ua=holder"));
  std::vector<HttpConnection> waiting;
  for (std::string ua : {"first", "second"}) {
    auto c = HttpConnection::open(d.port);
    ASSERT_TRUE(c);
    const std::string req = request("POST", "/ocr", notAnImage, {"User-Agent: " + ua});
    ASSERT_TRUE(c->send(req));
    ASSERT_TRUE(serverHasRead(*c, d.port, headLength(req))) << ua << ": read, so not idle when the stop comes";
    waiting.push_back(std::move(*c));
  }
  if (byShutdown) {
    EXPECT_EQ(send(d.port, request("POST", "/shutdown")).body, "{\"status\":\"ok\"}\n");
  }

  expectMatch(holder.finish().body, refused);
  for (auto& c : waiting) {
    auto r = c.read(false, 10s);
    ASSERT_TRUE(r) << r.error().message << "\n" << d.log();
    expectMatch(r->body, refused);
  }
  EXPECT_EQ(d.exitStatus(10s), 0);
  EXPECT_FALSE(HttpConnection::open(d.port));
  EXPECT_EQ(count(d.log(), "ocr decode failed:"), 3u);
  EXPECT_EQ(leftIn(tmp), std::vector<std::string>{});
}

TEST(Faults, ShutdownWhileRequestsRunAndWait) { stopWithWaitingRequests({}, true); }

TEST(Faults, RequestLimitReachedWithRequestsWaiting) { stopWithWaitingRequests({"OCR_MAX_REQUESTS=1"}, false); }

// Settings that make the daemon refuse itself every new thread while the file
// `trigger` exists.
std::vector<std::string> refusingThreads(const std::string& trigger, std::vector<std::string> env) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back("LD_PRELOAD=" GLYPHD_REFUSE_THREADS_LIBRARY);
  env.push_back("GLYPHD_REFUSE_THREADS=" + trigger);
  // The sanitizer runtime is then no longer the first library loaded.
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
  return env;
}

TEST(Faults, StopsStartWhenNoThreadCanBeHad) {
  // The stop then runs in the thread that starts it.
  struct Case {
    std::string name;
    std::vector<std::string> env;
    std::string request;
    int status;
  } cases[] = {
      {"POST /shutdown", {}, request("POST", "/shutdown"), 200},
      // Refused for its declared length, without a worker: counted all the same.
      {"the request limit", {"OCR_MAX_REQUESTS=1", "OCR_MAX_BYTES=100"}, postForm("/ocr", {imagePart()}), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    Daemon d(refusingThreads(dir / "refuse", c.env));
    dir.write("refuse", "");
    EXPECT_EQ(send(d.port, c.request).status, c.status);
    EXPECT_EQ(d.exitStatus(10s), 0) << d.log();
  }
}

TEST(Faults, RequestsAreAnsweredWhenNoThreadCanBeHad) {
  ScratchDir dir;
  Daemon d(refusingThreads(dir / "refuse", {"OCR_MAX_INFLIGHT=1"}));
  const std::string page = postForm("/ocr", {imagePart()});
  dir.write("refuse", "");
  // Not one worker thread yet: the upload is read on the connection's strand
  // as always, and the decoding and recognition run in the io thread.
  expectMatch(send(d.port, page).body, kPlainAnswer);
  fs::remove(dir / "refuse");
  expectMatch(send(d.port, page).body, kPlainAnswer);
  // The worker thread stays and takes the next page; the line workers are
  // refused, so the lines are read in it.
  dir.write("refuse", "");
  expectMatch(send(d.port, page).body, kPlainAnswer);
  EXPECT_FALSE(d.exitStatus(0ms)) << d.log();
}

TEST(Faults, ServesWhenThreadsRunOutAsItListens) {
  // A client may connect the moment the port listens, before the io threads
  // exist; here none is had from then on, so the start-up thread serves.
  ScratchDir dir;
  Daemon d(refusingThreads(dir / "refuse", {"GLYPHD_REFUSE_THREADS_ON_LISTEN=1"}));
  ASSERT_TRUE(fs::exists(dir / "refuse"));
  expectMatch(send(d.port, postForm("/ocr", {imagePart()})).body, kPlainAnswer);
  EXPECT_EQ(send(d.port, request("POST", "/shutdown")).status, 200);
  EXPECT_EQ(d.exitStatus(10s), 0);
}

// ---- Start-up ------------------------------------------------------------------

TEST(Faults, MissingRuntimeLibraryIsFatal) {
  const std::string path = "/nonexistent/dir/libonnxruntime.so";
  Daemon d({"ORT_DLL_PATH=" + path}, /*waitReady=*/false);
  EXPECT_EQ(d.exitStatus(30s), 1);
  const std::string log = d.log();
  expectMatch(log, R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)" + path + ".*\n$");
  EXPECT_EQ(log.find("glyphd listening on"), std::string::npos) << log;
}

// The threads of process `pid` now.
int64_t threadsOf(pid_t pid) {
  const std::string status = readText("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + 8));
}

TEST(Faults, SettingsAtTheirExtremesStartAndServe) {
  // Each once hung the start-up, lost every answer or dropped every box.
  Config cut;
  cut.threads = 100000;
  ASSERT_TRUE(capThreads(cut, availableCpus()));
  const std::string readOk = R"(^\{"status":"ok",)";
  struct Case {
    std::string setting;
    std::string logged;  // a line of its own, or nothing
    std::string answer;
  } cases[] = {
      {"OCR_THREADS=100000", "OCR_THREADS=100000 cut to " + std::to_string(cut.threads) + ": ", kPlainAnswer},
      {"OCR_THREADS=9223372036854775807", "OCR_THREADS=9223372036854775807 cut to ", kPlainAnswer},
      {"OCR_READ_TIMEOUT=2562047h47m16s", "", kPlainAnswer},
      {"OCR_WRITE_TIMEOUT=2562047h47m16s", "", kPlainAnswer},
      // One box, the whole page, read as one line.
      {"OCR_DET_BOX_PAD=9223372036854775807", "", readOk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Daemon d({c.setting});
    expectMatch(send(d.port, postForm("/ocr", {imagePart()})).body, c.answer);
    if (!c.logged.empty()) expectMatch(d.log(), R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )" + c.logged);
    EXPECT_LE(threadsOf(d.pid()), cut.threads + 16);
    EXPECT_FALSE(d.exitStatus(0ms));
  }
}

TEST(Faults, LogDirectoryBelowAFileLeavesTheLogOnStandardOutput) {
  ScratchDir dir;
  dir.write("file", "x");
  const std::string path = dir / "file/sub/glyphd.log";
  Service s({"OCR_LOG_DIR=" + dir / "file/sub"});
  expectMatch(s->log(), "^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Failed to open log file " + path + ": open " +
                            path + ": Not a directory\n(.*\n)*.*glyphd listening on .*\n(.*\n)*.*ocr ok: ");
  s.check();
}

// Links to the real models in `dir`, to be loaded as loose files.
void realModelsIn(const ScratchDir& dir) {
  for (std::string name : {"det_mobile.onnx", "rec_mobile.onnx", "dict.txt", "textline_ori.onnx"})
    fs::create_symlink(GLYPHD_MODELS_DIR "/" + name, dir / name);
}

TEST(Faults, DamagedModelFilesAreLoggedAndLeftOut) {
  ScratchDir models;
  realModelsIn(models);
  const std::string rec = readText(GLYPHD_MODELS_DIR "/rec_mobile.onnx");
  const std::string ori = readText(GLYPHD_MODELS_DIR "/textline_ori.onnx");
  models.write("textline_cut.onnx", ori.substr(0, ori.size() / 2));  // cut short
  models.write("rec_server.onnx", rec.substr(0, rec.size() / 3));     // cut short
  models.write("det_server.onnx", std::string(4096, '\x7f'));         // not a model at all
  Service s({"OCR_MODEL_DIR=" + models.path(), "OCR_TEXTLINE_ORI_MODEL=" + models / "textline_cut.onnx"});
  const std::string log = s->log();
  expectMatch(log, "textline orientation init failed: .+\n");
  expectMatch(log, "rec chinese init failed for size server: .+\n");
  expectMatch(log, "det model init failed for size server: .+\n");
  s.check();
}

TEST(Faults, AnExceptionInARecognitionWorkerFailsOnlyItsRequest) {
  // The reader of size "server", taken by default, throws in every worker
  // that prepares a line for it; "mobile" is the real one.
  ScratchDir models;
  realModelsIn(models);
  fs::copy_file(testmodels::tinyModelsIn(GLYPHD_TESTS_DIR "/engine_models.py") + "/rec_too_wide.onnx",
                models / "rec_server.onnx");
  Daemon d({"OCR_MODEL_DIR=" + models.path(), "OCR_MAX_INFLIGHT=1"});
  for (int i = 0; i < 2; ++i) {
    HttpReply r = send(d.port, postForm("/ocr", {imagePart()}));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "{\"status\":\"error\",\"error\":{\"code\":\"ocr_failed\",\"message\":"
                      "\"recognition worker: vector::reserve\"}}\n");
  }
  EXPECT_EQ(count(d.log(), "ocr recognize failed: recognition worker: vector::reserve\n"), 2u) << d.log();
  // The process serves on, and the only slot was given back.
  HttpReply fine = send(d.port, postForm("/ocr", {imagePart(), {"options", R"({"modelSize":"mobile"})"}}));
  expectMatch(fine.body, kPlainAnswer);
  EXPECT_FALSE(d.exitStatus(0ms)) << d.log();
}

// Writes fwdata.bin into `dir`: each entry AES-256 encrypted with `password`.
void writePack(const ScratchDir& dir, const std::vector<std::pair<std::string, std::string>>& entries,
               const std::string& password) {
  int err = 0;
  zip_t* z = zip_open((dir / "fwdata.bin").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0) << zip_strerror(z);
    ASSERT_EQ(zip_file_set_encryption(z, static_cast<zip_uint64_t>(i), ZIP_EM_AES_256, password.c_str()), 0);
  }
  ASSERT_EQ(zip_close(z), 0) << zip_strerror(z);
}

TEST(Faults, PackWithAWrongPasswordFallsBackToTheLooseFiles) {
  ScratchDir models;
  realModelsIn(models);
  // With its password the pack is taken, and it holds a dictionary only: no
  // recognition at all.
  writePack(models, {{"dict.txt", "a\nb\n"}, {"det.onnx", "not a model"}}, "right");
  struct Case {
    std::string password;
    bool loose;
  } cases[] = {{"wrong", true}, {"", true}, {"right", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    ScratchDir tmp;
    Daemon d({"OCR_MODEL_DIR=" + models.path(), "OCR_PACK_PASSWORD=" + c.password, "TMPDIR=" + tmp.path()});
    HttpReply r = send(d.port, postForm("/ocr", {imagePart()}));
    if (c.loose) {
      expectMatch(r.body, kPlainAnswer);
    } else {
      EXPECT_NE(r.status, 200) << r.body;
    }
    EXPECT_FALSE(d.exitStatus(0ms));
  }
}

}  // namespace
}  // namespace glyphd
