// The local model program: finding it, starting it with a model, one
// request/reply exchange at a time over its pipes, its health and idle
// loops, and stopping it.
//
//   auto manager = TRY(get_or_create_sidecar_manager());
//   TRY(manager->ensure_sidecar_running(model_path));
//   auto line = TRY(manager->send_sidecar_request(request_text, limit, stop));
//
// A SidecarManager value is a handle on shared parts; copies share them. The
// value a create call returns (and the one in the slot) owns the loops: its
// destruction sets the shutdown flag. Plain copies do not, so a temporary
// copy never ends the loops.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/process.h"
#include "summary_engine/sidecar_records.h"

namespace quorvel::summary_engine {

inline constexpr const char* kSidecarTarget = "app_lib::summary::summary_engine::sidecar";
inline constexpr const char* kClientTarget = "app_lib::summary::summary_engine::client";

inline constexpr const char* kHelperVariable = "BRANNOC_LLAMA_HELPER";
inline constexpr const char* kIdleTimeoutVariable = "LLAMA_IDLE_TIMEOUT";
// Set by a development run to the application's source folder.
inline constexpr const char* kDevSourceVariable = "QUORVEL_DEV_SOURCE_DIR";
inline constexpr const char* kDefaultTargetTriple = "x86_64-unknown-linux-gnu";
inline constexpr uint64_t kDefaultIdleTimeoutSecs = 300;

inline constexpr const char* kSidecarNotRunning = "Sidecar not running";
inline constexpr const char* kSidecarClosedStdout = "Sidecar closed stdout (process may have crashed)";

using Millis = std::chrono::milliseconds;

// How an exchange ended when it did not fail.
struct SidecarReply {
  enum Kind {
    kLine,               // `response` holds the decoded reply line
    kCancelledWaiting,   // stopped before its turn came: the program was left alone
    kCancelledAtStart,   // stopped once the program was ready for it: nothing was sent
    kCancelledInFlight,  // stopped while its reply was awaited: the program is being stopped
  };
  Kind kind = kLine;
  Response response;
};

// Every period and limit of the manager; tests shorten them.
struct SidecarTimings {
  Millis health_period{30'000};
  Millis ping_timeout{5'000};
  Millis idle_period{60'000};
  Millis shutdown_wait{3'000};
  Millis graceful_limit{600'000};
  Millis graceful_poll{500};
  Millis request_limit{900'000};
  // How often a waiting read looks at the caller's cancellation.
  Millis cancel_poll{5};
  // The longest reply line taken from the program; a longer one is a read
  // failure and the program no longer counts as healthy.
  std::size_t reply_line_limit = std::size_t{16} << 20;
};
SidecarTimings sidecar_timings();
// For tests; set before any manager runs.
void set_sidecar_timings(const SidecarTimings& timings);

// "900s", "250ms": a limit as a duration's debug text.
std::string duration_text(Millis limit);

// The idle limit from LLAMA_IDLE_TIMEOUT's text: "+"? digits, in range; else 300.
uint64_t parse_idle_timeout(const char* value);

// The program file, searched in its five places; a folder, a file without
// an execute bit, or a debug-symbol file never counts.
Result<std::filesystem::path> find_llama_helper();

class SidecarManager {
 public:
  // create_sidecar_manager: finds the program, reads the idle limit.
  static Result<std::shared_ptr<SidecarManager>> create();

  SidecarManager(const SidecarManager& other);
  SidecarManager& operator=(const SidecarManager&) = delete;
  ~SidecarManager();

  const std::filesystem::path& helper_path() const;
  uint64_t idle_timeout_secs() const;
  bool is_healthy() const;
  bool shutdown_flag() const;
  uint32_t active_requests() const;
  // The running program's process id, if one runs; for tests.
  std::optional<pid_t> child_pid() const;
  // A request has been written and its reply is awaited; for tests.
  bool awaiting_reply() const;

  // Reuses a healthy program serving `model_path` whose process still runs,
  // else stops and restarts.
  Status ensure_sidecar_running(const std::filesystem::path& model_path);
  // One request line and its reply in the program's one exchange. With a
  // model path, the program is made to run with it (ensure_sidecar_running)
  // once the turn is held, so a program stopped, crashed or desynced while
  // the request waited is started again for it. A stop while the reply is
  // awaited stops the program before the turn passes on, as its late reply
  // would otherwise reach the next request. A line that is not a reply
  // (it does not decode, or is not UTF-8) fails the request and leaves the
  // program out of step: this request's own reply may still follow it, so
  // the next request runs on a new program.
  Result<SidecarReply> send_sidecar_request(std::string_view request_text, Millis time_limit,
                                            std::stop_token stop = {},
                                            const std::optional<std::filesystem::path>& model_path = std::nullopt);
  // One trimmed reply line under the deadline; "deadline has elapsed" on time-out.
  Result<std::string> read_sidecar_response(std::optional<platform::Deadline> deadline);
  void update_sidecar_activity();
  // Never fails: afterwards nothing runs and the slots are empty.
  // Waits for the stops of retire_sidecar still in progress.
  void shutdown_sidecar();
  // As shutdown_sidecar, but the wait for the exit (and the kill after
  // shutdown_wait) runs on a thread of its own: returns at once, and the
  // next start or stop waits for that thread.
  void retire_sidecar();
  void graceful_sidecar_shutdown();
  // One ping and its answer, within the exchange.
  Status health_check();

  void start_health_check_loop();
  void start_idle_check_loop();

  struct Parts;

 private:
  SidecarManager(std::shared_ptr<Parts> parts, bool owner, std::optional<uint64_t> loop_run);
  void health_check_loop(std::stop_token stop);
  void idle_check_loop(std::stop_token stop);

  std::shared_ptr<Parts> parts_;
  bool owner_ = false;
  // Set on a loop's copy: the start it watches.
  std::optional<uint64_t> loop_run_;
};

// The process-wide SIDECAR_MANAGER slot.
Result<std::shared_ptr<SidecarManager>> get_or_create_sidecar_manager();
// Takes the manager out of the slot and stops it gracefully in the
// background; returns at once.
void detach_sidecar_manager();
// Takes the manager out of the slot and stops it now; for the exit.
void force_shutdown_sidecar();

}  // namespace quorvel::summary_engine
