#include "ort.h"

#include <dlfcn.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "allocator.h"
#include "utf8.h"

namespace glyphd {
namespace {

// The API version we ask for, whatever newer versions the library offers.
constexpr uint32_t kApiVersion = 22;

// Takes ownership of a status: null is success, anything else the runtime's
// message (trimmed), and the status is released either way.
std::optional<Error> check(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return std::nullopt;
  Error e{std::string(trimSpace(api.GetErrorMessage(status)))};
  api.ReleaseStatus(status);
  return e;
}

// Owning handle for a runtime object: released by the API's matching call.
template <typename T>
struct Release {
  const OrtApi* api;
  void (*OrtApi::*release)(T*);
  void operator()(T* p) const {
    if (p != nullptr) (api->*release)(p);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, Release<T>>;

// The name of input or output 0, copied out of the runtime's allocation.
using GetName = OrtStatus*(ORT_API_CALL*)(const ::OrtSession*, size_t, OrtAllocator*, char**);
Result<std::string> firstName(const OrtApi& api, const ::OrtSession* session, GetName get) {
  OrtAllocator* alloc = nullptr;
  if (auto e = check(api, api.GetAllocatorWithDefaultOptions(&alloc))) return fail(*e);
  char* name = nullptr;
  if (auto e = check(api, get(session, 0, alloc, &name))) return fail(*e);
  std::string s(name);
  (void)check(api, api.AllocatorFree(alloc, name));
  return s;
}

// Where a model comes from: its bytes when given, else its file.
struct ModelFile {
  const std::string& path;
  const std::vector<uint8_t>* bytes;
};

Result<Owned<::OrtSession>> createSession(const OrtRuntime& rt, const ModelFile& model,
                                          const OrtSessionOptions* options) {
  const OrtApi& api = rt.api();
  ::OrtSession* session = nullptr;
  OrtStatus* status =
      model.bytes ? api.CreateSessionFromArray(rt.env(), model.bytes->data(), model.bytes->size(),
                                               options, &session)
                  : api.CreateSession(rt.env(), model.path.c_str(), options, &session);
  if (auto e = check(api, status)) return fail(*e);
  return Owned<::OrtSession>(session, {&api, &OrtApi::ReleaseSession});
}

Result<Owned<OrtSessionOptions>> createOptions(const OrtApi& api) {
  OrtSessionOptions* options = nullptr;
  if (auto e = check(api, api.CreateSessionOptions(&options))) return fail(*e);
  return Owned<OrtSessionOptions>(options, {&api, &OrtApi::ReleaseSessionOptions});
}

// The first input's and output's names and the first input's extents.
struct ModelIO {
  bool complete = false;  // the model has an input and an output
  std::string input, output;
  std::vector<int64_t> inputShape;
};

Result<std::vector<int64_t>> inputExtents(const OrtApi& api, const ::OrtSession* session) {
  OrtTypeInfo* raw = nullptr;
  if (auto e = check(api, api.SessionGetInputTypeInfo(session, 0, &raw))) return fail(*e);
  Owned<OrtTypeInfo> info(raw, {&api, &OrtApi::ReleaseTypeInfo});
  const OrtTensorTypeAndShapeInfo* tensor = nullptr;
  if (auto e = check(api, api.CastTypeInfoToTensorInfo(info.get(), &tensor))) return fail(*e);
  std::vector<int64_t> dims;
  if (tensor == nullptr) return dims;  // not a tensor: no extents to read
  size_t count = 0;
  if (auto e = check(api, api.GetDimensionsCount(tensor, &count))) return fail(*e);
  dims.resize(count);
  if (auto e = check(api, api.GetDimensions(tensor, dims.data(), count))) return fail(*e);
  return dims;
}

Result<ModelIO> readModelIO(const OrtRuntime& rt, const ModelFile& model) {
  const OrtApi& api = rt.api();
  auto options = createOptions(api);
  if (!options) return fail(options.error());
  auto session = createSession(rt, model, options->get());
  if (!session) return fail(session.error());
  size_t inputs = 0, outputs = 0;
  if (auto e = check(api, api.SessionGetInputCount(session->get(), &inputs))) return fail(*e);
  if (auto e = check(api, api.SessionGetOutputCount(session->get(), &outputs))) return fail(*e);
  ModelIO io;
  if (inputs == 0 || outputs == 0) return io;

  auto input = firstName(api, session->get(), api.SessionGetInputName);
  if (!input) return fail(input.error());
  auto output = firstName(api, session->get(), api.SessionGetOutputName);
  if (!output) return fail(output.error());
  auto shape = inputExtents(api, session->get());
  if (!shape) return fail(shape.error());
  io.complete = true;
  io.input = std::move(*input);
  io.output = std::move(*output);
  io.inputShape = std::move(*shape);
  return io;
}

}  // namespace

// ---- Runtime ----------------------------------------------------------------

namespace {

// The runtime keeps one environment per process (per loaded library): while
// one lives, creating another hands out the same, with the threading it was
// made with. The runtimes alive per library and that threading.
struct LiveEnv {
  int64_t runtimes = 0;
  int64_t sharedThreads = 0;
};
std::mutex liveEnvsMu;
std::map<const OrtApi*, LiveEnv> liveEnvs;

// The threading of the environment a new runtime gets: that of the live
// one, else `wanted`. Counts the runtime until forgetEnv.
int64_t adoptEnv(const OrtApi* api, int64_t wanted) {
  std::lock_guard lock(liveEnvsMu);
  LiveEnv& live = liveEnvs[api];
  if (live.runtimes++ == 0) live.sharedThreads = wanted;
  return live.sharedThreads;
}

void forgetEnv(const OrtApi* api) {
  std::lock_guard lock(liveEnvsMu);
  if (auto it = liveEnvs.find(api); it != liveEnvs.end() && --it->second.runtimes == 0) liveEnvs.erase(it);
}

// Makes the environment: with one shared intra-op pool of `threads` when
// positive, else without (each session then makes its own).
OrtStatus* createEnv(const OrtApi& api, int64_t threads, OrtEnv** env) {
  if (threads <= 0) return api.CreateEnv(ORT_LOGGING_LEVEL_ERROR, "glyphd", env);
  OrtThreadingOptions* raw = nullptr;
  if (OrtStatus* status = api.CreateThreadingOptions(&raw)) return status;
  Owned<OrtThreadingOptions> options(raw, {&api, &OrtApi::ReleaseThreadingOptions});
  const int intra = static_cast<int>(std::min<int64_t>(threads, INT_MAX));
  if (OrtStatus* status = api.SetGlobalIntraOpNumThreads(raw, intra)) return status;
  if (OrtStatus* status = api.SetGlobalInterOpNumThreads(raw, 1)) return status;
  // Spinning pool threads take the cores that other runs (other requests'
  // and the recognition workers') are waiting for.
  if (OrtStatus* status = api.SetGlobalSpinControl(raw, 0)) return status;
  return api.CreateEnvWithGlobalThreadPools(ORT_LOGGING_LEVEL_ERROR, "glyphd", raw, env);
}

}  // namespace

OrtRuntime::~OrtRuntime() {
  if (cpuMemory_ != nullptr) api_->ReleaseMemoryInfo(cpuMemory_);
  if (env_ != nullptr) {
    api_->ReleaseEnv(env_);
    forgetEnv(api_);
  }
}

Result<std::shared_ptr<OrtRuntime>> initOrt(const std::string& libraryPath, int64_t sharedThreads) {
  const std::string path = libraryPath.empty() ? "libonnxruntime.so" : libraryPath;
  auto closer = [](void* h) { dlclose(h); };
  std::unique_ptr<void, decltype(closer)> lib(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL), closer);
  if (!lib) return fail(fmt::format("load onnxruntime library {}: {}", path, dlerror()));

  using GetApiBase = const OrtApiBase* (*)();
  auto getBase = reinterpret_cast<GetApiBase>(dlsym(lib.get(), "OrtGetApiBase"));
  if (getBase == nullptr) return fail(fmt::format("OrtGetApiBase not found in {}", path));
  const OrtApiBase* base = getBase();
  if (base == nullptr) return fail(fmt::format("OrtGetApiBase returned nothing in {}", path));
  const OrtApi* api = base->GetApi(kApiVersion);
  if (api == nullptr) {
    return fail(fmt::format("onnxruntime {} in {} does not offer API version {}",
                            base->GetVersionString(), path, kApiVersion));
  }

  std::shared_ptr<OrtRuntime> rt(new OrtRuntime());
  rt->api_ = api;
  // Builds of the library with telemetry would otherwise leave a session file
  // and a debug log per process in the temporary directory, and try to send
  // the machine's details out.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  rt->sharedThreads_ = adoptEnv(api, std::max<int64_t>(sharedThreads, 0));
  if (auto e = check(*api, createEnv(*api, rt->sharedThreads_, &rt->env_))) {
    forgetEnv(api);
    return fail(e->wrap(fmt::format("create onnxruntime environment from {}", path)));
  }
  if (auto e = check(*api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault,
                                                    &rt->cpuMemory_))) {
    return fail(e->wrap(fmt::format("create onnxruntime cpu memory info from {}", path)));
  }
  // The API table lives in the library: it stays loaded for good.
  lib.release();
  return rt;
}

// ---- Sessions ---------------------------------------------------------------

Result<ModelSession> ModelSession::open(std::shared_ptr<OrtRuntime> runtime,
                                        const std::string& path,
                                        const std::vector<uint8_t>* bytes,
                                        int64_t threads, std::string_view ioError) {
  const OrtApi& api = runtime->api();
  const ModelFile model{path, bytes};
  auto io = readModelIO(*runtime, model);
  if (!io) return fail(io.error());
  if (!io->complete) return fail(std::string(ioError));

  auto options = createOptions(api);
  if (!options) return fail(options.error());
  // A setting the runtime refuses leaves the options as they were.
  if (runtime->sharedThreads() > 0) {
    (void)check(api, api.DisablePerSessionThreads(options->get()));
  } else {
    int intra = threads > 0 ? static_cast<int>(std::min<int64_t>(threads, INT_MAX)) : 1;
    (void)check(api, api.SetIntraOpNumThreads(options->get(), intra));
    (void)check(api, api.SetInterOpNumThreads(options->get(), 1));
    (void)check(api, api.AddSessionConfigEntry(options->get(), "session.intra_op.allow_spinning", "0"));
  }
  (void)check(api, api.DisableCpuMemArena(options->get()));
  // The memory pattern plans one block for all of a shape's tensors and
  // allocates it whole from the second run of the shape on, beside what the
  // first run freed in pieces: a page's memory grew by two thirds and was
  // faulted in anew. Tensor by tensor, the process's allocator serves each
  // run from what earlier runs freed (allocator.h).
  if (kFreedMemoryIsKept) (void)check(api, api.DisableMemPattern(options->get()));
  auto session = createSession(*runtime, model, options->get());
  if (!session) return fail(session.error());

  ModelSession s;
  s.session_ = std::move(*session);
  s.runtime_ = std::move(runtime);
  s.inputName_ = std::move(io->input);
  s.outputName_ = std::move(io->output);
  s.inputShape_ = std::move(io->inputShape);
  return s;
}

ModelSession::Size ModelSession::inputSize(int64_t defaultWidth, int64_t defaultHeight) const {
  const auto& d = inputShape_;
  if (d.size() < 4) return {defaultWidth, defaultHeight};
  return {d[3] > 0 ? d[3] : defaultWidth, d[2] > 0 ? d[2] : defaultHeight};
}

Result<OrtOutput> ModelSession::run(std::span<const float> values, int64_t height, int64_t width,
                                    OutputErrors errors) const {
  const OrtApi& api = runtime_->api();
  OrtOutput out(&api);
  const int64_t shape[] = {1, 3, height, width};
  // The runtime only reads an input tensor, so lending it const data is safe.
  if (auto e = check(api, api.CreateTensorWithDataAsOrtValue(
                              runtime_->cpuMemory(), const_cast<float*>(values.data()),
                              values.size_bytes(), shape, 4,
                              ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &out.input_))) {
    return fail(*e);
  }
  const char* inName = inputName_.c_str();
  const char* outName = outputName_.c_str();
  if (auto e = check(api, api.Run(session_.get(), nullptr, &inName, &out.input_, 1, &outName, 1,
                                  &out.output_))) {
    return fail(*e);
  }
  if (out.output_ == nullptr) return fail(std::string(errors.empty));

  int isTensor = 0;
  if (auto e = check(api, api.IsTensor(out.output_, &isTensor))) return fail(*e);
  if (!isTensor) return fail(std::string(errors.type));
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto e = check(api, api.GetTensorTypeAndShape(out.output_, &info))) return fail(*e);
  Owned<OrtTensorTypeAndShapeInfo> infoOwner(info, {&api, &OrtApi::ReleaseTensorTypeAndShapeInfo});
  ONNXTensorElementDataType type{};
  size_t rank = 0, count = 0;
  if (auto e = check(api, api.GetTensorElementType(info, &type))) return fail(*e);
  if (type != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return fail(std::string(errors.type));
  if (auto e = check(api, api.GetDimensionsCount(info, &rank))) return fail(*e);
  out.shape_.resize(rank);
  if (auto e = check(api, api.GetDimensions(info, out.shape_.data(), rank))) return fail(*e);
  if (auto e = check(api, api.GetTensorShapeElementCount(info, &count))) return fail(*e);
  void* data = nullptr;
  if (auto e = check(api, api.GetTensorMutableData(out.output_, &data))) return fail(*e);
  if (data != nullptr) out.values_ = {static_cast<const float*>(data), count};
  return out;
}

// ---- Run output -------------------------------------------------------------

void OrtOutput::release() {
  if (output_ != nullptr) api_->ReleaseValue(output_);
  if (input_ != nullptr) api_->ReleaseValue(input_);
  output_ = input_ = nullptr;
}

OrtOutput::~OrtOutput() { release(); }

OrtOutput::OrtOutput(OrtOutput&& o) noexcept
    : api_(o.api_),
      input_(std::exchange(o.input_, nullptr)),
      output_(std::exchange(o.output_, nullptr)),
      shape_(std::move(o.shape_)),
      values_(std::exchange(o.values_, {})) {}

OrtOutput& OrtOutput::operator=(OrtOutput&& o) noexcept {
  if (this != &o) {
    release();
    api_ = o.api_;
    input_ = std::exchange(o.input_, nullptr);
    output_ = std::exchange(o.output_, nullptr);
    shape_ = std::move(o.shape_);
    values_ = std::exchange(o.values_, {});
  }
  return *this;
}

}  // namespace glyphd
