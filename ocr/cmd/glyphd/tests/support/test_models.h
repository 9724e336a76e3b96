// Test helpers of the model runners: the runtime, tiny generated models, the
// real models and text rendered with ImageMagick.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "image.h"
#include "models.h"
#include "ort.h"

namespace glyphd::testmodels {

// The runtime from `library`, loaded once per process (the first call's
// library counts).
std::shared_ptr<OrtRuntime> runtimeFrom(const std::string& library);

// The directory holding the tiny models that `script` writes, made once per
// process and removed at exit.
const std::string& tinyModelsIn(const std::string& script);

#ifdef GLYPHD_TESTS_DIR  // the paths that test programs are built with
inline std::shared_ptr<OrtRuntime> runtime() { return runtimeFrom(GLYPHD_ORT_LIBRARY); }
inline std::string tinyModel(std::string_view name) {
  return tinyModelsIn(GLYPHD_TESTS_DIR "/make_test_models.py") + "/" + std::string(name) + ".onnx";
}
inline std::string realModel(std::string_view file) {
  return GLYPHD_MODELS_DIR "/" + std::string(file);
}
#endif

inline ModelSource fromFile(std::string path) { return ModelSource{std::move(path), nullptr}; }
inline ModelSource fromBytes(std::vector<uint8_t> bytes, std::string path = "") {
  return ModelSource{std::move(path), std::make_shared<const Bytes>(std::move(bytes))};
}

// Runs `argv` (no shell) and returns what it wrote to standard output;
// fails the test when it does not exit with 0.
std::string runCommand(const std::vector<std::string>& argv);

// An opaque RGBA image of what ImageMagick's `convert` draws with `args`
// (for example {"-size", "300x60", "xc:white", ...}); the output format is
// added here.
Image convertImage(std::vector<std::string> args);

// One line of black text on white with a `border`-pixel margin.
Image renderLine(const std::string& text, const std::string& font = "DejaVu-Sans",
                 int pointSize = 32, int border = 10);

// Rows and columns holding dark ink, grouped into boxes of lines separated
// by ink-free rows: inclusive corners.
struct InkBox {
  int64_t x0, y0, x1, y1;
};
std::vector<InkBox> inkLines(const Image& img);

}  // namespace glyphd::testmodels
