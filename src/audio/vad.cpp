#include "audio/vad.h"

#include <onnxruntime_c_api.h>

#include <array>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/embedded.h"
#include "base/log.h"
#include "base/no_destructor.h"
#include "base/shared_library.h"

QUORVEL_DECLARE_EMBEDDED(silero_vad_model);

namespace quorvel::audio {

std::span<const unsigned char> vad_model_bytes() { return QUORVEL_EMBEDDED(silero_vad_model); }

namespace {

constexpr std::uint32_t kOrtApiVersion = 29;

// ONNX Runtime is a C++ library on the shared C++ runtime, reached only
// through this entry and the C tables it answers.
QUORVEL_ASSERT_PLAIN_DATA(OrtGetApiBase)

std::string take_message(const OrtApi* api, OrtStatus* status) {
  std::string text = api->GetErrorMessage(status);
  api->ReleaseStatus(status);
  return text;
}

Status check(const OrtApi* api, OrtStatus* status) {
  if (status == nullptr) return Ok();
  return Err(take_message(api, status));
}

// The environment every session is made in, one per loaded library and kept
// with it: what the runtime allocates for it is never freed (the leak
// check's suppressions name this function).
Result<OrtEnv*> make_ort_environment(const OrtApi* api) {
  OrtEnv* env = nullptr;
  TRY(check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "quorvel", &env)));
  return env;
}

// Where a runtime comes from: the path ORT_DYLIB_PATH names, or the bare
// name the system's loader searches for.
struct OrtLibraryPath {
  std::string path;
};

// ONNX Runtime's one entry, and what it answers on load: the C API and the
// environment, kept with the library for the process.
struct OrtRuntime {
  decltype(&::OrtGetApiBase) OrtGetApiBase = nullptr;
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;

  static Result<OrtRuntime> open(const OrtLibraryPath& library) {
    const std::string& path = library.path;
    auto lib = TRY(SharedLibrary::open(path, quorvel::format("Failed to load ONNX Runtime from '{}': ", path)));
    OrtRuntime runtime;
    auto entry = lib.function<decltype(runtime.OrtGetApiBase)>("OrtGetApiBase");
    if (!entry) return Errf("'{}' is not an ONNX Runtime library: it has no OrtGetApiBase", path);
    runtime.OrtGetApiBase = *entry;
    const OrtApiBase* base = runtime.OrtGetApiBase();
    runtime.api = base ? base->GetApi(kOrtApiVersion) : nullptr;
    if (runtime.api == nullptr) {
      std::string version = base ? base->GetVersionString() : "?";
      return Errf("ONNX Runtime {} at '{}' does not offer API version {}", version, path, kOrtApiVersion);
    }
    runtime.env = TRY(make_ort_environment(runtime.api));
    return runtime;
  }
};

// The runtime at the path ORT_DYLIB_PATH names (else the bare name): one
// library, loaded on first use, per path asked for, as the variable may
// name another one later; a failed load is tried again on the next call.
Result<const OrtRuntime*> load_runtime() {
  const char* configured = std::getenv(kOrtDylibPathVariable);
  std::string path = configured != nullptr && *configured != '\0' ? configured : kOrtDefaultLibrary;
  // Never destroyed: a recording's task may still open a session at exit.
  static NoDestructor<std::map<std::string, LazyLibrary<OrtRuntime, OrtLibraryPath>>> runtimes;
  static std::mutex mutex;
  LazyLibrary<OrtRuntime, OrtLibraryPath>* runtime = nullptr;
  {
    std::lock_guard guard(mutex);
    runtime = &runtimes->try_emplace(path, OrtLibraryPath{path}).first->second;
  }
  return (*runtime)();
}

}  // namespace

struct VadSession::Impl {
  const OrtApi* api = nullptr;
  VadConfig config;
  OrtSession* session = nullptr;
  OrtMemoryInfo* memory = nullptr;
  // The recurrent state and the rate, as tensors over these buffers.
  std::array<float, 2 * 1 * 64> h{};
  std::array<float, 2 * 1 * 64> c{};
  std::array<std::int64_t, 1> sample_rate{};
  OrtValue* h_tensor = nullptr;
  OrtValue* c_tensor = nullptr;
  OrtValue* sr_tensor = nullptr;
  std::vector<float> pending;
  std::uint64_t processed_samples = 0;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    if (api == nullptr) return;
    for (OrtValue* v : {h_tensor, c_tensor, sr_tensor})
      if (v != nullptr) api->ReleaseValue(v);
    if (memory != nullptr) api->ReleaseMemoryInfo(memory);
    if (session != nullptr) api->ReleaseSession(session);
  }

  Status make_state_tensor(std::array<float, 128>& data, OrtValue** out) {
    const std::array<std::int64_t, 3> shape{2, 1, 64};
    return check(api, api->CreateTensorWithDataAsOrtValue(memory, data.data(), data.size() * sizeof(float),
                                                          shape.data(), shape.size(),
                                                          ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, out));
  }
};

VadSession::VadSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VadSession::VadSession(VadSession&&) noexcept = default;
VadSession& VadSession::operator=(VadSession&&) noexcept = default;
VadSession::~VadSession() = default;

const VadConfig& VadSession::config() const { return impl_->config; }

Result<VadSession> VadSession::create(std::span<const unsigned char> model, const VadConfig& config) {
  if (config.sample_rate != 8000 && config.sample_rate != 16000)
    return Err("Unsupported sample rate, use 8000 or 16000!");
  const OrtRuntime& runtime = *TRY(load_runtime());
  const OrtApi* api = runtime.api;

  auto impl = std::make_unique<Impl>();
  impl->api = api;
  impl->config = config;

  OrtSessionOptions* options = nullptr;
  TRY(check(api, api->CreateSessionOptions(&options)));
  Status configured = check(api, api->SetSessionGraphOptimizationLevel(options, ORT_ENABLE_ALL));
  if (configured) configured = check(api, api->SetIntraOpNumThreads(options, 4));
  // The pool's threads would otherwise spin on a core after each piece of
  // work before they sleep; this session is opened, not run.
  if (configured) configured = check(api, api->AddSessionConfigEntry(options, "session.intra_op.allow_spinning", "0"));
  if (configured)
    configured = check(api, api->CreateSessionFromArray(runtime.env, model.data(), model.size(), options,
                                                        &impl->session));
  api->ReleaseSessionOptions(options);
  TRY(configured);

  TRY(check(api, api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &impl->memory)));
  TRY(impl->make_state_tensor(impl->h, &impl->h_tensor));
  TRY(impl->make_state_tensor(impl->c, &impl->c_tensor));
  impl->sample_rate[0] = config.sample_rate;
  const std::array<std::int64_t, 1> sr_shape{1};
  TRY(check(api, api->CreateTensorWithDataAsOrtValue(
                     impl->memory, impl->sample_rate.data(), sizeof(std::int64_t), sr_shape.data(),
                     sr_shape.size(), ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &impl->sr_tensor)));
  return VadSession(std::move(impl));
}

VadProcessor::VadProcessor(VadSession session, std::uint32_t input_rate)
    : session_(std::move(session)), input_rate_(input_rate) {
  buffer_.reserve(2 * kFrameSize);
}

Result<VadProcessor> VadProcessor::create(std::uint32_t input_rate, std::uint32_t redemption_ms) {
  log::debug(kVadTarget,
             "Creating VAD session with: sample_rate={}Hz, redemption={}ms, min_speech=250ms, input_rate={}Hz",
             kVadSampleRate, redemption_ms, input_rate);
  VadConfig config;
  config.sample_rate = kVadSampleRate;
  config.redemption_time = std::chrono::milliseconds(redemption_ms);
  config.min_speech_time = std::chrono::milliseconds(250);
  auto session = VadSession::create(vad_model_bytes(), config);
  if (!session) return Errf("Failed to create VAD session: {}", session.error());
  log::info(kVadTarget, "VAD processor created: input={}Hz, vad={}Hz, chunk_size={} samples", input_rate,
            kVadSampleRate, kFrameSize);
  return VadProcessor(std::move(*session), input_rate);
}

}  // namespace quorvel::audio
