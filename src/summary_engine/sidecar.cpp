/*
 * Drives a helper program that answers requests line by line over its stdin and stdout, and
 * decides when it is started, reused, replaced or stopped. A request takes the turn, has the
 * program started for its model if needed, writes one line and waits for one line back. When that
 * wait is abandoned the pipes count as desynced, and the program is replaced before another
 * request uses it. Every start also launches two background loops, one pinging and one stopping an
 * idle program, which end once the shutdown flag is set or a newer run begins. All of them work on
 * one shared Parts object, and a global slot holds the manager that callers share.
 */
#include "summary_engine/sidecar.h"

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "base/format.h"
#include "base/log.h"
#include "base/runtime.h"
#include "base/unicode.h"
#include "json/json.h"
#include "net/http.h"
#include "summary_engine/sidecar_records.h"

namespace quorvel::summary_engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_timings_mutex;
SidecarTimings g_timings;

// Hands out a copy, so a caller that keeps it works with one consistent set even when the timings
// are replaced meanwhile.
SidecarTimings timings() {
  std::lock_guard lock(g_timings_mutex);
  return g_timings;
}

// An unset variable and one that is not UTF-8 look the same to the caller. A variable set to
// nothing comes back as an empty string, so a caller that minds has to test for it.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !unicode::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Only a regular file that may be run counts: a folder or a stray debug
// file with the right prefix must not be started.
bool is_program(const fs::path& path) {
  // stat follows symbolic links, so a link to a program counts as one. Any one of the three
  // execute bits (owner, group, others) is enough.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string target_triple() { return env_text("TARGET").value_or(kDefaultTargetTriple); }

std::optional<fs::path> exact_match(const fs::path& dir) {
  fs::path candidate = dir / ("devov-ediziz-" + target_triple());
  if (is_program(candidate)) return candidate;
  return std::nullopt;
}

// Takes the first hit in directory order, which the standard leaves unspecified, so with two
// matching programs either may be returned. This is why exact_match is asked first.
std::optional<fs::path> fuzzy_match(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!unicode::is_valid_utf8(name)) continue;
    std::string_view n = name;
    // The prefix is 12 characters long, so the bare name "devov-ediziz" passes too, while
    // "devov-ediziz-x.d" is passed over even when its execute bit is set.
    if (n.size() >= 12 && n.starts_with("devov-ediziz") && !n.ends_with(".d") && is_program(it->path()))
      return it->path();
  }
  return std::nullopt;
}

// Fractions are cut off, not rounded: 5.9 s gives 5.
std::chrono::seconds whole_seconds_since(Clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - then);
}

}  // namespace

SidecarTimings sidecar_timings() { return timings(); }

// The loops ask for the timings anew on every round, so a new period applies from their next wait;
// a wait already begun keeps its old length.
void set_sidecar_timings(const SidecarTimings& t) {
  std::lock_guard lock(g_timings_mutex);
  g_timings = t;
}

// Whole seconds are written as seconds, everything else as milliseconds: 2000 gives "2s", 1500
// gives "1500ms" and 0 gives "0s".
std::string duration_text(Millis limit) {
  if (limit.count() % 1000 == 0) return quorvel::format("{}s", limit.count() / 1000);
  return quorvel::format("{}ms", limit.count());
}

// One leading plus sign is dropped before parsing, so "+30" means 30. A missing, non-UTF-8 or
// unparsable value falls back to the default instead of failing.
uint64_t parse_idle_timeout(const char* value) {
  if (!value || !unicode::is_valid_utf8(value)) return kDefaultIdleTimeoutSecs;
  std::string_view text = value;
  if (text.starts_with('+')) text.remove_prefix(1);
  return ascii::parse_u64(text).value_or(kDefaultIdleTimeoutSecs);
}

// The places are tried in a fixed order and the first hit wins: the override variable, the
// executable's folder, RESOURCE_DIR, then the development tree. An override that names no runnable
// file is passed over without an error, and the search goes on.
Result<fs::path> find_llama_helper() {
  if (auto value = env_text(kHelperVariable); value && !value->empty() && is_program(*value)) {
    log::info(kSidecarTarget, "Using devov-ediziz from BRANNOC_LLAMA_HELPER: {}", *value);
    // The path is kept for the manager's whole life and used again at every restart, so a relative
    // one would break once the working directory changes.
    return fs::absolute(*value);
  }
  std::error_code ec;
  // On Linux this link names the running executable by its absolute path, so the hits below need
  // no fs::absolute. When it can't be read, the search moves on to RESOURCE_DIR.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    fs::path dir = exe.parent_path();
    log::info(kSidecarTarget, "Searching for devov-ediziz relative to executable: {}", dir.string());
    if (auto hit = exact_match(dir)) {
      log::info(kSidecarTarget, "Found exact match next to executable: {}", hit->string());
      return *hit;
    }
    log::info(kSidecarTarget, "Attempting fuzzy match in exe dir: {}", dir.string());
    if (auto hit = fuzzy_match(dir)) {
      log::info(kSidecarTarget, "Found fuzzy match next to executable: {}", hit->string());
      return *hit;
    }
  }
  if (auto resource = env_text("RESOURCE_DIR")) {
    log::info(kSidecarTarget, "Searching for devov-ediziz in RESOURCE_DIR: {}", *resource);
    if (auto hit = exact_match(*resource)) {
      log::info(kSidecarTarget, "Found exact match in RESOURCE_DIR: {}", hit->string());
      return fs::absolute(*hit);
    }
    if (auto hit = fuzzy_match(*resource)) {
      log::info(kSidecarTarget, "Found fuzzy match in RESOURCE_DIR: {}", hit->string());
      return fs::absolute(*hit);
    }
  } else {
    log::warn(kSidecarTarget, "RESOURCE_DIR environment variable not set");
  }
  if (auto source = env_text(kDevSourceVariable)) {
    // The project root is two levels above the variable's path: "/a/b/c" gives the parent "/a/b"
    // and the root "/a", so "/a/target/release" is searched. A path without two levels above it
    // ends the whole search with an error: "x/y" has an empty root, and "/a" has "/" as both
    // parent and root.
    fs::path parent = fs::path(*source).parent_path();
    fs::path root = parent.parent_path();
    if (parent.empty() || root.empty() || parent == fs::path(*source) || root == parent)
      return Err("Failed to determine project root");
    // The release build is preferred when both exist.
    for (const char* rel : {"target/release/devov-ediziz", "target/debug/devov-ediziz"}) {
      fs::path candidate = root / rel;
      if (is_program(candidate)) {
        log::info(kSidecarTarget, "Using dev devov-ediziz: {}", candidate.string());
        return fs::absolute(candidate);
      }
    }
  }
  return Err(
      "devov-ediziz binary not found. Build it with `cmake --build build --target quorvel_model_program` "
      "and place it next to the quorvel executable, or set BRANNOC_LLAMA_HELPER to its path.");
}

namespace {

// The program's exit within `wait`, else the kill; reaped either way.
void wait_or_kill(platform::Child& child, Millis wait) {
  // The result holds two answers: the outer one says whether the waiting itself worked, and the
  // inner optional is empty when the time ran out with the program still running.
  auto waited = child.wait_for(wait);
  if (!waited) {
    log::error(kSidecarTarget, "Failed to wait for sidecar: {}", waited.error());
  } else if (*waited) {
    log::info(kSidecarTarget, "Sidecar exited with status: {}", (*waited)->to_string());
  } else {
    log::warn(kSidecarTarget, "Sidecar didn't exit gracefully, killing");
    // A killed process stays a zombie until its exit status is collected, hence the second wait.
    // It is skipped when the kill fails, because it could then block without end.
    if (child.kill()) (void)child.wait();
  }
}

}  // namespace

// The state behind a manager, held by shared pointer by the manager, its loops and the background
// stops, so it lives until the last of them is done. A request takes the turn first, then
// start_mutex, then the small mutexes that each guard the field below them; keep that order when
// adding a lock.
struct SidecarManager::Parts {
  fs::path helper_path;
  uint64_t idle_timeout_secs = kDefaultIdleTimeoutSecs;

  std::mutex child_mutex;
  std::optional<platform::Child> child;
  std::mutex stdin_mutex;
  std::unique_ptr<platform::WritePipe> stdin_pipe;
  std::mutex stdout_mutex;
  std::unique_ptr<platform::LineReader> stdout_reader;
  std::mutex activity_mutex;
  Clock::time_point last_activity = Clock::now();
  std::shared_mutex model_mutex;
  // Set only once a start has succeeded and cleared by every stop, so after a failed start the
  // next request for the same model tries again.
  std::optional<fs::path> current_model;

  std::atomic<bool> is_healthy{false};
  std::atomic<bool> shutdown_flag{false};
  // Counts requests still waiting for the turn as well as the one being served, which keeps the
  // idle stop away from both.
  std::atomic<uint32_t> active_requests{0};
  // Bumped by every start, so loops of an earlier run end.
  std::atomic<uint64_t> run{0};
  // A reply was abandoned: the next line on stdout may be its late answer.
  std::atomic<bool> desynced{false};
  // Between writing a request and the end of the wait for its reply.
  std::atomic<bool> awaiting_reply{false};

  // Starts and restarts one at a time, so two generations never replace
  // the program under each other.
  std::mutex start_mutex;

  // One exchange at a time: a request owns the program from writing its
  // line until its reply is read or the wait is abandoned.
  std::mutex turn_mutex;
  std::condition_variable_any turn_cv;
  // The turn is a flag with a condition variable rather than a mutex held throughout, because
  // waiting for a plain mutex can't be ended by a stop token.
  bool turn_taken = false;

  // Programs stopped by retire_sidecar whose exit is still awaited in the
  // background; shutdown_sidecar waits for them, so none outlives a stop.
  std::mutex retire_mutex;
  std::condition_variable retire_cv;
  // Raised before a background stop begins and lowered once its program and pipes have been
  // released.
  int retiring = 0;

  // Wakes the loops early when a stop sets the flag.
  std::mutex wake_mutex;
  std::condition_variable_any wake_cv;

  // The program's process has not exited. One that died while idle (a
  // crash, the out-of-memory killer) is found here before it is used.
  bool child_running() {
    // A check that fails counts as not running, which leads ensure_sidecar_running to start the
    // program afresh.
    std::lock_guard lock(child_mutex);
    if (!child) return false;
    auto exited = child->try_wait();
    if (exited && !*exited) return true;
    if (exited) log::warn(kSidecarTarget, "Sidecar exited on its own ({})", (*exited)->to_string());
    else log::warn(kSidecarTarget, "Failed to check on the sidecar: {}", exited.error());
    return false;
  }

  // Taking the mutex for a moment looks idle but is needed: a loop that has tested the flag and is
  // about to sleep still holds it. Without it the notification could fall between test and sleep,
  // and the loop would sleep out its full period.
  void wake_loops() {
    { std::lock_guard lock(wake_mutex); }
    wake_cv.notify_all();
  }

  // False when `stop` came first.
  bool take_turn(std::stop_token stop) {
    std::unique_lock lock(turn_mutex);
    // The wait returns the predicate's last value, so a free turn is taken even when stop has been
    // requested already. An empty token can't be stopped, so a caller passing one gets the turn in
    // the end.
    if (!turn_cv.wait(lock, stop, [&] { return !turn_taken; })) return false;
    turn_taken = true;
    return true;
  }
  // The turn if nobody holds it; never waits.
  bool try_take_turn() {
    std::lock_guard lock(turn_mutex);
    if (turn_taken) return false;
    turn_taken = true;
    return true;
  }
  void give_turn() {
    {
      std::lock_guard lock(turn_mutex);
      turn_taken = false;
    }
    // Waking one waiter is enough, since only one can take the turn.
    turn_cv.notify_one();
  }

  // The failure texts of a sender for the line and the line feed; null
  // means the input/output error itself.
  Status write_message(std::string_view text, const char* text_failure, const char* newline_failure) {
    // Held across both writes, so the shutdown message of a concurrent stop can't land between a
    // request and its line feed.
    std::lock_guard lock(stdin_mutex);
    if (!stdin_pipe) return Err(kSidecarNotRunning);
    auto fail = [&](const char* failure, std::string error) -> Status {
      // A pipe refuses bytes only when the program has gone.
      is_healthy = false;
      log::debug(kSidecarTarget, "Write to sidecar failed: {}", error);
      return Err(failure ? std::string(failure) : std::move(error));
    };
    if (auto r = stdin_pipe->write_all(text); !r) return fail(text_failure, r.error());
    if (auto r = stdin_pipe->write_all("\n"); !r) return fail(newline_failure, r.error());
    // The pipe has no buffer of its own: every byte has reached the kernel.
    return {};
  }

  // Tells how the wait ended; text is filled for kLine only. A broken or closed pipe is reported
  // as an error instead.
  struct ReadOutcome {
    enum Kind { kLine, kTimedOut, kCancelled } kind;
    std::string text;
  };

  // The stdout lock is held for one short slice at a time, so a stop never
  // waits for a long read.
  Result<ReadOutcome> read_line(std::optional<platform::Deadline> deadline, std::stop_token stop) {
    // The slice bounds how long a stop can go unnoticed while the program is silent.
    Millis slice = timings().cancel_poll;
    while (true) {
      auto now = Clock::now();
      // The deadline is tested before the stop, so when both have come the outcome is a timeout.
      if (deadline && now >= *deadline) return ReadOutcome{ReadOutcome::kTimedOut, {}};
      if (stop.stop_requested()) return ReadOutcome{ReadOutcome::kCancelled, {}};
      platform::Deadline until = now + slice;
      // The last slice is shortened to what is left: with slices of 100 ms and 30 ms to go, the
      // read waits 30 ms.
      if (deadline && *deadline < until) until = *deadline;
      // A placeholder that the read replaces; it is declared out here so the lock can be released
      // before the result is examined.
      Result<platform::LineReader::Line> line = Err("");
      {
        std::lock_guard lock(stdout_mutex);
        // A stop may have removed the reader between two slices.
        if (!stdout_reader) return Err(kSidecarNotRunning);
        line = stdout_reader->read_line(until);
      }
      if (!line) {
        // What is left of the line (or the stream) would be read as the
        // next reply: the program is not used again.
        is_healthy = false;
        desynced = true;
        log::debug(kSidecarTarget, "Read from sidecar failed: {}", line.error());
        return Err("Failed to read response from stdout");
      }
      switch (line->kind) {
        case platform::LineReader::Line::kEnd:
          is_healthy = false;
          return Err(kSidecarClosedStdout);
        case platform::LineReader::Line::kTimedOut:
          // Only the slice has run out; the top of the loop decides whether the whole deadline
          // has.
          continue;
        case platform::LineReader::Line::kText:
          // A reply and a cancellation ready together: either may win.
          if (stop.stop_requested() && std::random_device{}() % 2 == 0)
            return ReadOutcome{ReadOutcome::kCancelled, {}};
          // Checked by the caller, which knows what the line should be.
          return ReadOutcome{ReadOutcome::kLine, std::string(unicode::trim(line->text))};
      }
    }
  }
};

// Locates the program but doesn't start it; the first ensure_sidecar_running does. Fails when no
// program is found.
Result<std::shared_ptr<SidecarManager>> SidecarManager::create() {
  fs::path helper = TRY(find_llama_helper());
  auto parts = std::make_shared<Parts>();
  parts->helper_path = std::move(helper);
  parts->idle_timeout_secs = parse_idle_timeout(std::getenv(kIdleTimeoutVariable));
  log::info(kSidecarTarget, "SidecarManager initialized with idle timeout: {}s", parts->idle_timeout_secs);
  log::info(kSidecarTarget, "Helper binary path: {}", parts->helper_path.string());
  return std::shared_ptr<SidecarManager>(new SidecarManager(std::move(parts), true, std::nullopt));
}

SidecarManager::SidecarManager(std::shared_ptr<Parts> parts, bool owner, std::optional<uint64_t> loop_run)
    : parts_(std::move(parts)), owner_(owner), loop_run_(loop_run) {}

// Shares the parts, but owner_ and loop_run_ are not copied from the other manager.
SidecarManager::SidecarManager(const SidecarManager& other) : parts_(other.parts_) {}

// Only tells the loops to end; it neither waits for the program nor asks it to stop. The handle of
// a loop is an owner too, so when it goes while its run is current, the other loop of that run
// ends as well.
SidecarManager::~SidecarManager() {
  if (!owner_ || !parts_) return;
  // A loop of an earlier start must not end the loops of the current one.
  if (loop_run_ && *loop_run_ != parts_->run) return;
  parts_->shutdown_flag = true;
  parts_->wake_loops();
  log::debug(kSidecarTarget, "SidecarManager dropped");
}

const fs::path& SidecarManager::helper_path() const { return parts_->helper_path; }
uint64_t SidecarManager::idle_timeout_secs() const { return parts_->idle_timeout_secs; }
bool SidecarManager::is_healthy() const { return parts_->is_healthy; }
bool SidecarManager::awaiting_reply() const { return parts_->awaiting_reply; }
bool SidecarManager::shutdown_flag() const { return parts_->shutdown_flag; }
uint32_t SidecarManager::active_requests() const { return parts_->active_requests; }

std::optional<pid_t> SidecarManager::child_pid() const {
  std::lock_guard lock(parts_->child_mutex);
  if (!parts_->child) return std::nullopt;
  return parts_->child->pid();
}

void SidecarManager::update_sidecar_activity() {
  std::lock_guard lock(parts_->activity_mutex);
  parts_->last_activity = Clock::now();
}

// Reuses the program when it is alive, in step and was started for the same model; otherwise it is
// stopped completely and started anew. The model path is not passed to the program here, it is
// only remembered for this comparison.
Status SidecarManager::ensure_sidecar_running(const fs::path& model_path) {
  Parts& p = *parts_;
  std::lock_guard start(p.start_mutex);
  if (p.is_healthy && !p.child_running()) p.is_healthy = false;
  {
    std::shared_lock lock(p.model_mutex);
    if (p.current_model && *p.current_model == model_path && p.is_healthy && !p.desynced) {
      log::debug(kSidecarTarget, "Sidecar already running with correct model");
      // Restarts the idle clock, since a long quiet program could otherwise reach its idle limit.
      update_sidecar_activity();
      return {};
    }
  }
  // Returns only after the old program and any retired ones have been waited for, so the new one
  // isn't spawned beside them.
  shutdown_sidecar();
  log::info(kSidecarTarget, "Spawning devov-ediziz sidecar");
  log::info(kSidecarTarget, "Model path: {}", model_path.string());
  platform::ProcessOptions options{
      .program = p.helper_path.string(),
      .stdin_mode = platform::Stdio::Pipe,
      .stdout_mode = platform::Stdio::Pipe,
      .stderr_mode = platform::Stdio::Inherit,
      .env = {{kIdleTimeoutVariable, std::to_string(p.idle_timeout_secs)}},
      .below_normal_priority = true,
  };
  auto child = platform::Child::spawn(options);
  if (!child) {
    log::debug(kSidecarTarget, "Spawn failed: {}", child.error());
    return Errf("Failed to spawn devov-ediziz at {}", p.helper_path.string());
  }
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  if (!in || !out) {
    (void)child->kill();
    return Err(!in ? "Failed to get stdin" : "Failed to get stdout");
  }
  {
    std::lock_guard lock(p.child_mutex);
    p.child.emplace(std::move(*child));
  }
  {
    std::lock_guard lock(p.stdin_mutex);
    p.stdin_pipe = std::move(in);
  }
  {
    std::lock_guard lock(p.stdout_mutex);
    // The line limit is read once per start, so a changed one applies from the next start.
    p.stdout_reader = std::make_unique<platform::LineReader>(std::move(out), 8192, timings().reply_line_limit);
  }
  {
    std::unique_lock lock(p.model_mutex);
    p.current_model = model_path;
  }
  // This is the only place that clears the mark, and only after both pipes have been replaced, so
  // no late line of the old program can arrive any more.
  p.desynced = false;
  // Raised before the shutdown flag is cleared: a loop of the previous run that hasn't noticed the
  // flag yet then finds a different run number and still ends. In the other order it could see
  // neither and carry on.
  ++p.run;
  p.is_healthy = true;
  p.shutdown_flag = false;
  update_sidecar_activity();
  log::info(kSidecarTarget, "Sidecar spawned successfully");
  // The loops come last because they take the new run number and would leave at once if the
  // shutdown flag were still set.
  start_health_check_loop();
  start_idle_check_loop();
  return {};
}

// Can't be cancelled, and without a deadline waits until a line arrives or the reading fails. It
// doesn't take the turn.
Result<std::string> SidecarManager::read_sidecar_response(std::optional<platform::Deadline> deadline) {
  auto outcome = TRY(parts_->read_line(deadline, {}));
  if (outcome.kind != Parts::ReadOutcome::kLine) return Err(runtime::kDeadlineElapsed);
  return std::move(outcome.text);
}

Result<SidecarReply> SidecarManager::send_sidecar_request(std::string_view request_text, Millis time_limit,
                                                          std::stop_token stop,
                                                          const std::optional<fs::path>& model_path) {
  Parts& p = *parts_;
  // Counted before waiting for the turn, so graceful_sidecar_shutdown waits for queued requests
  // too. The guard below lowers the count on every way out.
  ++p.active_requests;
  struct InFlight {
    Parts& p;
    ~InFlight() { --p.active_requests; }
  } in_flight{p};
  if (!p.take_turn(stop)) return SidecarReply{SidecarReply::kCancelledWaiting, {}};
  struct Turn {
    Parts& p;
    // Declared after in_flight and so destroyed before it: the turn is free again by the time the
    // count drops.
    ~Turn() { p.give_turn(); }
  } turn{p};
  if (model_path) {
    TRY(ensure_sidecar_running(*model_path));
    // Starting can take a while, so the stop is asked again. Nothing has been written yet, and the
    // program stays usable.
    if (stop.stop_requested()) return SidecarReply{SidecarReply::kCancelledAtStart, {}};
  }
  // Without a model path nothing above has replaced a desynced program, so the request is refused
  // here.
  if (p.desynced) return Err(kSidecarNotRunning);
  TRY(p.write_message(request_text, "Failed to write request to stdin", "Failed to write newline"));
  std::optional<platform::Deadline> deadline;
  auto now = Clock::now();
  // Adding a huge limit to the current time would overflow the clock, so a limit that doesn't fit
  // means no deadline at all.
  if (time_limit < std::chrono::duration_cast<Millis>(platform::Deadline::max() - now)) deadline = now + time_limit;
  p.awaiting_reply = true;
  auto outcome = p.read_line(deadline, stop);
  p.awaiting_reply = false;
  if (!outcome) return Err(std::move(outcome.error()));
  switch (outcome->kind) {
    case Parts::ReadOutcome::kTimedOut:
      log::error(kSidecarTarget, "Request timeout after {}, shutting down sidecar", duration_text(time_limit));
      p.desynced = true;
      // Unlike a cancellation, a timeout stops the program right here, so the caller gets the
      // error only after its exit or kill.
      shutdown_sidecar();
      return Errf("Request timed out after {}", duration_text(time_limit));
    case Parts::ReadOutcome::kCancelled:
      p.desynced = true;
      // The caller hears at once; the program's exit is awaited in the background.
      retire_sidecar();
      return SidecarReply{SidecarReply::kCancelledInFlight, {}};
    case Parts::ReadOutcome::kLine:
      break;
  }
  // Idle time is counted from the end of an exchange, not from its beginning.
  update_sidecar_activity();
  // A line that is no reply leaves this request's own reply to come, where
  // the next request would read it: the program is retired while the turn
  // is still held.
  const auto out_of_step = [&](std::string error, std::string_view why) -> Result<SidecarReply> {
    p.desynced = true;
    log::debug(kSidecarTarget, "Reply line is no reply ({}); retiring the sidecar", why);
    retire_sidecar();
    return Err(std::move(error));
  };
  if (!unicode::is_valid_utf8(outcome->text))
    return out_of_step("Failed to read response from stdout", "stream did not contain valid UTF-8");
  auto response = parse_sidecar_response(outcome->text);
  if (!response)
    return out_of_step(quorvel::format("Failed to parse response: {}", net::peer_excerpt(outcome->text)),
                       response.error());
  return SidecarReply{SidecarReply::kLine, std::move(*response)};
}

Status SidecarManager::health_check() {
  Parts& p = *parts_;
  // With an empty token this can't return without the turn, so the result needs no test. Holding
  // the turn keeps the pong from being read as a request's reply.
  p.take_turn({});
  struct Turn {
    Parts& p;
    ~Turn() { p.give_turn(); }
  } turn{p};
  if (p.desynced) return Err(kSidecarNotRunning);
  // The null texts make a failed write report the input/output error itself, which the health loop
  // then logs.
  TRY(p.write_message(kSidecarPingMessage, nullptr, nullptr));
  Millis limit = timings().ping_timeout;
  auto outcome = TRY(p.read_line(Clock::now() + limit, {}));
  if (outcome.kind != Parts::ReadOutcome::kLine) {
    // The program isn't stopped here; the mark alone makes the next ensure_sidecar_running replace
    // it.
    p.desynced = true;
    return Errf("No answer to ping within {}", duration_text(limit));
  }
  auto value = json::parse(outcome.text);
  // Stays null for broken JSON, for a value that is no object and for a missing key, so the one
  // test below covers them all.
  const json::Value* type = value && value->is_object() ? value->find("type") : nullptr;
  if (!type || !type->is_string() || type->as_string() != "pong") {
    // The pong may still follow, where the next request would read it.
    p.desynced = true;
    if (!value) return Err(value.error());
    return Errf("Unexpected ping response: {}", net::peer_excerpt(outcome.text));
  }
  return {};
}

// Stops the program and returns when it is done. It doesn't take the turn, so an exchange still
// running loses its pipes and ends with an error.
void SidecarManager::shutdown_sidecar() {
  Parts& p = *parts_;
  SidecarTimings t = timings();
  p.shutdown_flag = true;
  p.wake_loops();
  // A program marked unhealthy isn't asked to stop; it just gets the wait and then the kill.
  if (p.is_healthy) {
    std::lock_guard lock(p.stdin_mutex);
    if (p.stdin_pipe && p.stdin_pipe->write_all(kSidecarShutdownMessage)) (void)p.stdin_pipe->write_all("\n");
  }
  {
    std::lock_guard lock(p.child_mutex);
    if (p.child) {
      platform::Child child = std::move(*p.child);
      p.child.reset();
      // child_mutex stays held during the wait, so child_pid and child_running block until the
      // program is gone.
      wait_or_kill(child, t.shutdown_wait);
    }
  }
  {
    // The pipes are closed only after the wait, so the program can still write while it is
    // finishing.
    std::lock_guard lock(p.stdin_mutex);
    p.stdin_pipe.reset();
  }
  {
    std::lock_guard lock(p.stdout_mutex);
    p.stdout_reader.reset();
  }
  {
    std::unique_lock lock(p.model_mutex);
    p.current_model.reset();
  }
  p.is_healthy = false;
  {
    // Each background wait is bounded by its own shutdown wait and kill.
    std::unique_lock lock(p.retire_mutex);
    p.retire_cv.wait(lock, [&] { return p.retiring == 0; });
  }
  log::info(kSidecarTarget, "Sidecar shutdown complete");
}

// Does the same stop without making the caller wait: the process and its pipes are moved out of
// the parts, and a background thread sees them off.
void SidecarManager::retire_sidecar() {
  Parts& p = *parts_;
  p.shutdown_flag = true;
  p.wake_loops();
  if (p.is_healthy) {
    std::lock_guard lock(p.stdin_mutex);
    if (p.stdin_pipe && p.stdin_pipe->write_all(kSidecarShutdownMessage)) (void)p.stdin_pipe->write_all("\n");
  }
  // The pipes go with the program: its stdout stays open until it has exited,
  // so a late reply never meets a closed pipe.
  struct Retiring {
    std::optional<platform::Child> child;
    std::unique_ptr<platform::WritePipe> stdin_pipe;
    std::unique_ptr<platform::LineReader> stdout_reader;
  };
  // Shared because the closure below is copied into the thread, while the process and pipe handles
  // it needs can't be copied.
  auto retiring = std::make_shared<Retiring>();
  {
    std::lock_guard lock(p.child_mutex);
    // Moving from an optional leaves it holding a moved-out value, so it is exchanged for an empty
    // one; otherwise the parts would still seem to have a program.
    retiring->child = std::exchange(p.child, std::nullopt);
  }
  {
    std::lock_guard lock(p.stdin_mutex);
    retiring->stdin_pipe = std::move(p.stdin_pipe);
  }
  {
    std::lock_guard lock(p.stdout_mutex);
    retiring->stdout_reader = std::move(p.stdout_reader);
  }
  {
    std::unique_lock lock(p.model_mutex);
    p.current_model.reset();
  }
  p.is_healthy = false;
  if (!retiring->child) {
    log::info(kSidecarTarget, "Sidecar shutdown complete");
    return;
  }
  {
    std::lock_guard lock(p.retire_mutex);
    // Counted before the thread exists, so a shutdown that follows at once already sees this stop
    // and waits for it.
    ++p.retiring;
  }
  // Holds the parts themselves, so the mutex and the condition variable outlive the manager if it
  // goes first.
  auto finish = [parts = parts_, retiring, wait = timings().shutdown_wait] {
    wait_or_kill(*retiring->child, wait);
    *retiring = Retiring{};
    log::info(kSidecarTarget, "Sidecar shutdown complete");
    {
      // The process and pipe handles have been released just above, so a count of zero also means
      // the pipes are closed.
      std::lock_guard lock(parts->retire_mutex);
      --parts->retiring;
    }
    parts->retire_cv.notify_all();
  };
  try {
    // The thread receives a copy of the closure, so when the system refuses a thread the original
    // is still whole and can run here.
    std::thread(finish).detach();
  } catch (const std::system_error& e) {
    log::debug(kSidecarTarget, "No thread for the stop ({}); waiting here", e.what());
    finish();
  }
}

// Lets running and queued requests finish, up to the graceful limit, before stopping the program.
// The flag is set first so the loops end and neither ping nor idle stop gets in the way.
void SidecarManager::graceful_sidecar_shutdown() {
  Parts& p = *parts_;
  SidecarTimings t = timings();
  log::info(kSidecarTarget, "Initiating graceful shutdown of sidecar");
  p.shutdown_flag = true;
  p.wake_loops();
  auto start = Clock::now();
  while (true) {
    uint32_t active = p.active_requests;
    if (active == 0) {
      log::info(kSidecarTarget, "No active requests, proceeding with shutdown");
      break;
    }
    // Past the limit the remaining requests are cut off by the shutdown below.
    if (Clock::now() - start > t.graceful_limit) {
      log::warn(kSidecarTarget, "Timed out waiting for active requests ({} active), forcing shutdown", active);
      break;
    }
    log::debug(kSidecarTarget, "Waiting for {} active requests to complete...", active);
    std::this_thread::sleep_for(t.graceful_poll);
  }
  shutdown_sidecar();
}

namespace {

// Waits one period; false when the loop should end now.
bool wait_tick(SidecarManager::Parts& p, Millis period, std::stop_token& stop, uint64_t run);

}  // namespace

// The loop gets a handle of its own, tied to the current run. Holding the original manager instead
// would keep it alive, and its destructor could never end the loop.
void SidecarManager::start_health_check_loop() {
  auto loop = std::shared_ptr<SidecarManager>(new SidecarManager(parts_, true, parts_->run.load()));
  runtime::spawn([loop](std::stop_token stop) { loop->health_check_loop(std::move(stop)); });
}

void SidecarManager::start_idle_check_loop() {
  auto loop = std::shared_ptr<SidecarManager>(new SidecarManager(parts_, true, parts_->run.load()));
  runtime::spawn([loop](std::stop_token stop) { loop->idle_check_loop(std::move(stop)); });
}

void SidecarManager::health_check_loop(std::stop_token stop) {
  Parts& p = *parts_;
  uint64_t run = *loop_run_;
  while (true) {
    if (p.shutdown_flag || p.run != run || stop.stop_requested()) {
      log::debug(kSidecarTarget, "Health check loop: shutdown flag set, exiting");
      break;
    }
    if (!p.is_healthy) {
      log::debug(kSidecarTarget, "Health check loop: sidecar unhealthy, skipping ping");
    } else if (p.active_requests == 0) {
      log::debug(kSidecarTarget, "Health check: sending ping");
      if (auto checked = health_check(); !checked) {
        log::warn(kSidecarTarget, "Health check failed: {}", checked.error());
        // Nothing is restarted from here; the loop goes on without pinging, and the next
        // ensure_sidecar_running replaces the program.
        p.is_healthy = false;
      }
    }
    if (!wait_tick(p, timings().health_period, stop, run)) {
      log::debug(kSidecarTarget, "Health check loop: shutdown flag set, exiting");
      break;
    }
  }
  log::debug(kSidecarTarget, "Health check loop exited");
}

void SidecarManager::idle_check_loop(std::stop_token stop) {
  Parts& p = *parts_;
  uint64_t run = *loop_run_;
  while (true) {
    if (p.shutdown_flag || p.run != run || stop.stop_requested()) {
      log::debug(kSidecarTarget, "Idle check loop: shutdown flag set, exiting");
      break;
    }
    if (p.active_requests != 0) {
      // Each round that finds a request keeps the clock fresh, so a long exchange doesn't count as
      // idle time.
      update_sidecar_activity();
    } else {
      Clock::time_point last;
      {
        std::lock_guard lock(p.activity_mutex);
        last = p.last_activity;
      }
      // In whole seconds, and the comparison below is strict: with a timeout of 5, an idle time of
      // 5.9 s counts as 5 and stays, while 6.0 s stops the program.
      uint64_t elapsed = static_cast<uint64_t>(whole_seconds_since(last).count());
      log::debug(kSidecarTarget, "Idle check: {}s since last activity", elapsed);
      // The stop holds the turn, so a request that has just arrived waits
      // and then starts the program again instead of losing it mid-exchange.
      if (elapsed > p.idle_timeout_secs && p.try_take_turn()) {
        // Asked again now that the turn is held, because a request may have been counted or a new
        // run begun since the first look. If so, the turn is given back and the loop goes on.
        const bool idle = p.active_requests == 0 && p.run == run;
        if (idle) {
          log::info(kSidecarTarget, "Sidecar idle for {}s (timeout: {}s), shutting down", elapsed,
                    p.idle_timeout_secs);
          shutdown_sidecar();
        }
        p.give_turn();
        if (idle) break;
      }
    }
    if (!wait_tick(p, timings().idle_period, stop, run)) {
      log::debug(kSidecarTarget, "Idle check loop: shutdown flag set, exiting");
      break;
    }
  }
  log::debug(kSidecarTarget, "Idle check loop exited");
}

namespace {

bool wait_tick(SidecarManager::Parts& p, Millis period, std::stop_token& stop, uint64_t run) {
  std::unique_lock lock(p.wake_mutex);
  // The wait yields the predicate's value, so true here means the period passed without a shutdown
  // or a new run. A requested stop ends the wait early but also returns true; the test at the top
  // of each loop catches it.
  return !p.wake_cv.wait_for(lock, stop, period, [&] { return p.shutdown_flag.load() || p.run != run; });
}

std::mutex g_slot_mutex;
std::shared_ptr<SidecarManager> g_slot;

// Emptying the slot under the lock means only one caller gets the manager to stop, and the slow
// stop itself runs without the lock.
std::shared_ptr<SidecarManager> take_slot() {
  std::lock_guard lock(g_slot_mutex);
  return std::exchange(g_slot, nullptr);
}

}  // namespace

// The lock is held while the manager is created, so two callers at once share one. A failure
// leaves the slot empty, and the next call tries again.
Result<std::shared_ptr<SidecarManager>> get_or_create_sidecar_manager() {
  std::lock_guard lock(g_slot_mutex);
  if (!g_slot) {
    log::info(kClientTarget, "Initializing sidecar manager");
    g_slot = TRY(SidecarManager::create());
  }
  return g_slot;
}

// Returns at once; the task's own reference keeps the manager alive until the stop is done. A
// later get_or_create_sidecar_manager builds a new one without waiting for it.
void detach_sidecar_manager() {
  auto manager = take_slot();
  if (!manager) return;
  log::info(kClientTarget, "Detaching sidecar manager for graceful shutdown");
  runtime::spawn([manager] { manager->graceful_sidecar_shutdown(); });
}

// Blocks until the program has been stopped and doesn't wait for active requests first.
void force_shutdown_sidecar() {
  auto manager = take_slot();
  if (!manager) return;
  log::info(kClientTarget, "Force shutting down sidecar for app exit");
  manager->shutdown_sidecar();
}

}  // namespace quorvel::summary_engine
