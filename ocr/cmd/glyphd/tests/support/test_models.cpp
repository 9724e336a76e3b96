/*
 * Supplies process-wide fixtures to model tests and turns the output of outside programs into test
 * data. runtimeFrom and tinyModelsIn cache their results in function statics. runCommand runs a
 * program and collects its standard output; convertImage builds on it to read ImageMagick's PPM
 * output into an RGBA Image, and inkLines finds boxes of text lines in such an image. Failures are
 * recorded with ADD_FAILURE and an empty result is returned, so the test goes on and is marked
 * failed.
 */
#include "support/test_models.h"

#include "support/scratch_dir.h"

#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include <gtest/gtest.h>

namespace glyphd::testmodels {

std::shared_ptr<OrtRuntime> runtimeFrom(const std::string& library) {
  // The static is initialized on the first call only. A failed load records one test failure, and
  // later calls get the cached nullptr.
  static std::shared_ptr<OrtRuntime> rt = [&] {
    auto r = initOrt(library);
    if (!r) ADD_FAILURE() << r.error().message;
    return r ? *r : nullptr;
  }();
  return rt;
}

const std::string& tinyModelsIn(const std::string& script) {
  static testing::ScratchDir dir;
  static std::once_flag made;
  // call_once runs the script only once, even when called from several threads. dir lives until
  // exit, when its destructor removes the models.
  std::call_once(made, [&] { runCommand({"/usr/bin/python3", script, dir.path()}); });
  return dir.path();
}

std::string runCommand(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // If exec fails, the child exits with 127, which the parent reports as a failed command.
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[65536];
  // Output is read to end of file before waitpid, so a child that writes more than the pipe holds
  // does not stay blocked on a full pipe.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << argv[0] << " failed";
  return out;
}

Image convertImage(std::vector<std::string> args) {
  args.insert(args.begin(), "convert");
  args.insert(args.end(), {"-alpha", "off", "-depth", "8", "ppm:-"});
  const std::string ppm = runCommand(args);
  // Binary PPM: "P6", width, height, maxval, one blank, then RGB bytes.
  int64_t w = 0, h = 0, maxval = 0;
  int consumed = 0;
  // %n stores how many characters the header took; one whitespace byte follows before the pixels.
  // Example: a 2×1 image needs consumed + 1 + 6 bytes.
  if (sscanf(ppm.c_str(), "P6 %ld %ld %ld%n", &w, &h, &maxval, &consumed) != 3 ||
      ppm.size() < static_cast<size_t>(consumed + 1 + w * h * 3)) {
    ADD_FAILURE() << "convert gave no image";
    return {};
  }
  Image img(w, h);
  const auto* rgb = reinterpret_cast<const uint8_t*>(ppm.data()) + consumed + 1;
  for (int64_t i = 0; i < w * h; ++i) {
    img.pix[4 * i] = rgb[3 * i];
    img.pix[4 * i + 1] = rgb[3 * i + 1];
    img.pix[4 * i + 2] = rgb[3 * i + 2];
    img.pix[4 * i + 3] = 255;
  }
  return img;
}

Image renderLine(const std::string& text, const std::string& font, int pointSize, int border) {
  return convertImage({"-background", "white", "-fill", "black", "-font", font, "-pointsize",
                       std::to_string(pointSize), "label:" + text, "-bordercolor", "white",
                       "-border", std::to_string(border)});
}

std::vector<InkBox> inkLines(const Image& img) {
  // Only the green channel is tested against the threshold.
  auto dark = [&](int64_t x, int64_t y) { return img.at(x, y)[1] < 128; };
  std::vector<InkBox> lines;
  bool open = false;
  for (int64_t y = 0; y < img.height; ++y) {
    int64_t x0 = -1, x1 = -1;
    for (int64_t x = 0; x < img.width; ++x) {
      if (!dark(x, y)) continue;
      if (x0 < 0) x0 = x;
      x1 = x;
    }
    if (x0 < 0) {
      open = false;
      continue;
    }
    // A dark row after a blank one starts a new box; later dark rows widen it and move its bottom.
    // Example: ink on rows 3–5 and row 8 gives two boxes, with y 3..5 and 8..8.
    if (!open) lines.push_back({x0, y, x1, y});
    InkBox& l = lines.back();
    l.x0 = std::min(l.x0, x0);
    l.x1 = std::max(l.x1, x1);
    l.y1 = y;
    open = true;
  }
  return lines;
}

}  // namespace glyphd::testmodels

// ONNX Runtime keeps a few one-off allocations of its own (its environment's
// and first run's internals) past the end of the process; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }
