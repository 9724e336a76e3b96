// The ONNX Runtime boundary: loading the runtime library, and sessions that
// run one float32 image tensor through a model. Knows nothing of OCR.
//
// Every ONNX Runtime object is owned by an RAII handle and released on every
// path. A session is only read after it is made, so any number of threads may
// run the same ModelSession at once without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <onnxruntime_c_api.h>

#include "error.h"

namespace glyphd {

// The loaded runtime: its API table (version 22), one environment logging at
// error level, and one CPU memory description for input tensors. Once made,
// the library stays loaded for the life of the process.
//
// With `sharedThreads` positive the environment holds one intra-op thread
// pool of that many threads (the calling thread counts as one) that every
// session of the process runs on; its threads sleep, not spin, when out of
// work. Otherwise each session gets a pool of its own. The library keeps one
// environment per process: runtimes made while another lives share its
// environment and its threading, whatever they asked for.
class OrtRuntime {
 public:
  ~OrtRuntime();
  OrtRuntime(const OrtRuntime&) = delete;
  OrtRuntime& operator=(const OrtRuntime&) = delete;

  const OrtApi& api() const { return *api_; }
  OrtEnv* env() const { return env_; }
  const OrtMemoryInfo* cpuMemory() const { return cpuMemory_; }
  int64_t sharedThreads() const { return sharedThreads_; }  // 0: a pool per session

 private:
  friend Result<std::shared_ptr<OrtRuntime>> initOrt(const std::string& libraryPath,
                                                     int64_t sharedThreads);
  OrtRuntime() = default;
  int64_t sharedThreads_ = 0;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  OrtMemoryInfo* cpuMemory_ = nullptr;
};

// Loads the runtime from `libraryPath` ("libonnxruntime.so" through the
// system's library search when empty). Errors name the failed step, the path
// and the system's or the runtime's reason. `sharedThreads` as above.
Result<std::shared_ptr<OrtRuntime>> initOrt(const std::string& libraryPath,
                                            int64_t sharedThreads = 0);

// The result of one run: the output tensor's extents and float32 values,
// valid while this object lives. Owns the output value and the input tensor
// (which lies over the caller's values: keep them alive as long as this);
// releases the output first, then the input.
class OrtOutput {
 public:
  OrtOutput(OrtOutput&&) noexcept;
  OrtOutput& operator=(OrtOutput&&) noexcept;
  ~OrtOutput();

  std::span<const int64_t> shape() const { return shape_; }
  std::span<const float> values() const { return values_; }

 private:
  friend class ModelSession;
  explicit OrtOutput(const OrtApi* api) : api_(api) {}
  void release();
  const OrtApi* api_ = nullptr;
  OrtValue* input_ = nullptr;
  OrtValue* output_ = nullptr;
  std::vector<int64_t> shape_;
  std::span<const float> values_;
};

// The texts a caller gives for the two output conditions of a run.
struct OutputErrors {
  std::string_view empty;  // the run gave no output value
  std::string_view type;   // the output is not a float32 tensor
};

// One model session plus its first input's and first output's names and the
// first input's extents (-1 where the model leaves one open). Copies share
// the session; the session is released with the last copy.
class ModelSession {
 public:
  // No session: only open() makes one that runs.
  ModelSession() = default;

  // Opens the model from `bytes` when not null (even when empty), else from
  // the file at `path`. Reads the model's inputs and outputs with a temporary
  // session (default options), then makes the kept session with the CPU arena
  // off, the memory pattern off where the allocator keeps freed memory
  // (every tensor a malloc of its own; allocator.h), one inter-op thread and
  // its intra-op threads sleeping when out of work: on the runtime's shared
  // pool when it has one, else on a pool of its own of `threads` (1 when not
  // positive). A model without an input or an output fails with `ioError`;
  // every other failure carries the runtime's message.
  static Result<ModelSession> open(std::shared_ptr<OrtRuntime> runtime, const std::string& path,
                                  const std::vector<uint8_t>* bytes, int64_t threads,
                                  std::string_view ioError);

  const std::string& inputName() const { return inputName_; }
  const std::string& outputName() const { return outputName_; }
  const std::vector<int64_t>& inputShape() const { return inputShape_; }

  // The first input's height and width for an NCHW model: extents 2 and 3
  // where positive, the defaults where open or missing.
  struct Size {
    int64_t width, height;
  };
  Size inputSize(int64_t defaultWidth, int64_t defaultHeight) const;

  // Runs once on a [1, 3, height, width] tensor over `values` (no copy; they
  // must hold 3 * height * width floats and outlive the result).
  Result<OrtOutput> run(std::span<const float> values, int64_t height, int64_t width,
                        OutputErrors errors) const;

 private:
  std::shared_ptr<OrtRuntime> runtime_;
  std::shared_ptr<::OrtSession> session_;
  std::string inputName_, outputName_;
  std::vector<int64_t> inputShape_;
};

}  // namespace glyphd
