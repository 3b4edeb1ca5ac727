// The local model program: one JSON request per line on standard input, one
// reply per line on standard output, in order. Started without arguments by
// the built-in engine; its standard error is the engine's.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <ggml-backend.h>
#include <ggml.h>
#include <llama.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include "model_program/engine.h"
#include "summary_engine/sidecar_records.h"

namespace {

namespace se = quorvel::summary_engine;
using quorvel::model_program::Engine;

// A request line longer than this is refused without being kept.
constexpr size_t kMaxLineBytes = size_t{256} << 20;

// Set by "shutdown" or the end of input: the generation stops between two
// tokens, or inside an evaluation.
std::atomic<bool> g_stopping{false};

// Warnings and errors of the library go to standard error; its chatter does
// not, nor what a stopped evaluation reports.
std::atomic<bool> g_log_shown{false};
void log_to_stderr(ggml_log_level level, const char* text, void*) {
  if (g_stopping) return;
  bool show = level == GGML_LOG_LEVEL_CONT ? g_log_shown.load()
                                           : level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR;
  if (level != GGML_LOG_LEVEL_CONT) g_log_shown = show;
  if (show) std::fputs(text, stderr);
}

void write_line(int fd, std::string line) {
  line.push_back('\n');
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader has gone; it is stopping us anyway
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// What the reader hands the worker, in arrival order: a request to serve, or
// the error reply for a line that was not one.
using Work = std::variant<se::SidecarRequest, se::SidecarPing, se::Response>;

class WorkQueue {
 public:
  void push(Work w) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(w));
    }
    ready_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
  }
  // False once closed: what is still queued then is not served.
  bool pop(Work& out) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Work> items_;
  bool closed_ = false;
};

se::Response error_reply(std::string message) { return se::Response{se::Response::Failed{std::move(message)}}; }

// Returns when "shutdown" arrives or standard input ends.
void read_requests(WorkQueue& queue) {
  std::string pending;
  bool skipping = false;  // inside a line that is too long
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        if (!skipping && pending.size() + chunk.size() > kMaxLineBytes) {
          queue.push(error_reply(quorvel::format("Request line longer than {} bytes", kMaxLineBytes)));
          pending.clear();
          skipping = true;
        }
        if (!skipping) pending.append(chunk);
        break;
      }
      if (!skipping) pending.append(chunk.substr(0, nl));
      chunk.remove_prefix(nl + 1);
      if (skipping) {
        skipping = false;
        continue;
      }
      auto message = se::parse_sidecar_message(pending);
      pending.clear();
      if (!message) {
        queue.push(error_reply(quorvel::format("Invalid request: {}", message.error())));
      } else if (std::holds_alternative<se::SidecarShutdown>(*message)) {
        return;
      } else if (auto* ping = std::get_if<se::SidecarPing>(&*message)) {
        queue.push(*ping);
      } else {
        queue.push(std::get<se::SidecarRequest>(std::move(*message)));
      }
    }
  }
}

// The folder of this program's own file: the only place its CPU backends
// are taken from.
std::string own_folder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  // Replies get a descriptor of their own; descriptor 1 then points at
  // standard error, so nothing the library prints can reach the reply pipe.
  const int reply_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (reply_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("devov-ediziz: standard output");
    return 1;
  }

  llama_log_set(log_to_stderr, nullptr);
  ggml_log_set(log_to_stderr, nullptr);

  // The library's own search also looks in the working folder and in a
  // folder named by the environment; neither is trusted.
  ::unsetenv("GGML_BACKEND_PATH");
  const std::string folder = own_folder();
  if (!folder.empty()) ggml_backend_load_all_from_path(folder.c_str());
  const bool have_cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr;
  // Initialising the library with no backend registered would run that search.
  if (have_cpu) llama_backend_init();
  else std::fprintf(stderr, "devov-ediziz: no CPU backend could be loaded from %s\n", folder.c_str());

  WorkQueue queue;
  std::thread worker([&] {
    Engine engine(g_stopping);
    Work work;
    while (queue.pop(work)) {
      if (std::holds_alternative<se::SidecarPing>(work)) {
        write_line(reply_fd, std::string(se::kSidecarPongMessage));
        continue;
      }
      se::Response reply;
      if (auto* ready = std::get_if<se::Response>(&work)) {
        reply = std::move(*ready);
      } else if (!have_cpu) {
        reply = error_reply(quorvel::format("No CPU backend could be loaded from {}", folder));
      } else {
        reply = engine.generate(std::get<se::SidecarRequest>(work));
      }
      if (g_stopping) break;  // the engine is stopping us; nobody reads this reply
      write_line(reply_fd, se::serialize_sidecar_response(reply));
    }
  });

  read_requests(queue);
  g_stopping = true;
  queue.close();
  worker.join();
  if (have_cpu) llama_backend_free();
  return 0;
}
