/*
 * Keeps the process-wide capture backend in one lock-guarded setting that any thread can read or
 * replace, and gives its display name.
 */
#include "audio/capture/backend_config.h"

#include <mutex>
#include <shared_mutex>

namespace quorvel::audio {
namespace {

struct BackendSetting {
  std::shared_mutex mutex;
  CaptureBackend value = CaptureBackend::ScreenCaptureKit;
};

// Built on the first call, which C++ makes thread-safe, so it is ready whichever accessor runs
// first.
BackendSetting& setting() {
  static BackendSetting instance;
  return instance;
}

}  // namespace

std::string_view display_name(CaptureBackend backend) {
  switch (backend) {
    case CaptureBackend::ScreenCaptureKit: return "ScreenCaptureKit";
  }
  return "";
}

CaptureBackend get_current_capture_backend() {
  std::shared_lock lock(setting().mutex);
  return setting().value;
}

void set_current_capture_backend(CaptureBackend backend) {
  std::unique_lock lock(setting().mutex);
  setting().value = backend;
}

}  // namespace quorvel::audio
