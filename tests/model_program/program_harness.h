// The local model program started as the engine starts it: no arguments,
// standard input and output on pipes, standard error inherited (or piped
// when a test reads it).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "platform/process.h"
#include "summary_engine/sidecar_records.h"

namespace quorvel::testing {

class ModelProgramPipes {
 public:
  struct Options {
    std::filesystem::path working_folder{};  // empty: this process's own
    bool capture_stderr = false;
    std::string idle_timeout = "300";  // LLAMA_IDLE_TIMEOUT, as the engine sets it
  };

  static Result<std::unique_ptr<ModelProgramPipes>> start(const std::string& program, const Options& options) {
    platform::ProcessOptions o;
    o.program = program;
    o.stdin_mode = platform::Stdio::Pipe;
    o.stdout_mode = platform::Stdio::Pipe;
    o.stderr_mode = options.capture_stderr ? platform::Stdio::Pipe : platform::Stdio::Inherit;
    o.env = {{"LLAMA_IDLE_TIMEOUT", options.idle_timeout}};
    // A child starts in its parent's working folder.
    std::error_code ec;
    const auto here = std::filesystem::current_path(ec);
    if (!options.working_folder.empty()) std::filesystem::current_path(options.working_folder);
    auto child = platform::Child::spawn(o);
    if (!options.working_folder.empty()) std::filesystem::current_path(here);
    if (!child) return Err(child.error());
    return std::unique_ptr<ModelProgramPipes>(new ModelProgramPipes(std::move(*child)));
  }

  ~ModelProgramPipes() {
    input_.reset();
    if (!exited_) {
      if (!child_.wait_for(std::chrono::seconds(3)).value_or(std::nullopt)) (void)child_.kill();
      (void)child_.wait();
    }
    if (stderr_thread_.joinable()) stderr_thread_.join();
  }

  Status send(std::string_view line) {
    if (!input_) return Err("input closed");
    return input_->write_all(std::string(line) + "\n");
  }
  void close_input() { input_.reset(); }
  pid_t pid() const { return child_.pid(); }

  // The next reply line; none at the end of the output or after `limit`.
  std::optional<std::string> reply(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto line = output_.read_line(std::chrono::steady_clock::now() + limit);
    if (!line || line->kind != platform::LineReader::Line::kText) return std::nullopt;
    return line->text;
  }
  // True when the output ends within `limit` with nothing more on it.
  bool output_ends(std::chrono::milliseconds limit) {
    auto line = output_.read_line(std::chrono::steady_clock::now() + limit);
    return line && line->kind == platform::LineReader::Line::kEnd;
  }

  std::optional<platform::ExitStatus> wait_exit(std::chrono::milliseconds limit) {
    auto status = child_.wait_for(limit);
    if (!status || !*status) return std::nullopt;
    exited_ = true;
    return **status;
  }

  void capture_stderr() {
    auto pipe = child_.take_stderr();
    if (!pipe) return;
    stderr_thread_ = std::thread([this, pipe = std::move(pipe)] {
      char buf[4096];
      for (;;) {
        auto n = pipe->read(buf);
        if (!n || !*n || **n == 0) return;
        stderr_text_.append(buf, **n);
      }
    });
  }
  // Everything the program wrote to standard error; only after it ended.
  std::string stderr_text() {
    if (stderr_thread_.joinable()) stderr_thread_.join();
    return stderr_text_;
  }

 private:
  explicit ModelProgramPipes(platform::Child child)
      : child_(std::move(child)), input_(child_.take_stdin()), output_(child_.take_stdout()) {
    capture_stderr();
  }

  platform::Child child_;
  std::unique_ptr<platform::WritePipe> input_;
  platform::LineReader output_;
  bool exited_ = false;
  std::thread stderr_thread_;
  std::string stderr_text_;
};

// A generation request with every sampling value null unless set after.
inline summary_engine::SidecarRequest generate_request(const std::filesystem::path& model, std::string prompt,
                                                       std::optional<int32_t> max_tokens) {
  summary_engine::SidecarRequest r;
  r.prompt = std::move(prompt);
  r.max_tokens = max_tokens;
  r.context_size = 512;
  r.model_path = model.string();
  r.temperature = 0.0f;
  return r;
}

}  // namespace quorvel::testing
