// Starts the real program headless in a temporary home and talks to it over
// its IPC transport, as tools/ipc does.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "json/json.h"
#include "platform/process.h"
#include "support/file_bytes.h"

namespace quorvel::testing {

namespace fs = std::filesystem;

// A text as a JSON string, for the arguments of a command sent to the program.
inline std::string json_string(const std::string& text) { return json::to_text(json::Value(text)); }

// How often `needle` stands in `text`, for counting lines of the program's log.
inline int occurrences(const std::string& text, const std::string& needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
  return count;
}

// Makes `home`/Music the music folder of a program started in `home` (the
// user-dirs file of its XDG_CONFIG_HOME), and answers the recordings folder
// the program keeps there.
inline fs::path use_music_folder(const fs::path& home) {
  fs::create_directories(home / "config");
  std::ofstream(home / "config" / "user-dirs.dirs") << "XDG_MUSIC_DIR=\"" << (home / "Music").native() << "\"\n";
  return home / "Music" / "brannoc-recordings";
}

class RunningProgram {
 public:
  // `env` is set in the program's environment after the home's folders.
  // `before_exec` runs in the child just before the program starts (limits,
  // a user of its own): only system calls there, the parent has threads.
  explicit RunningProgram(const fs::path& home, std::vector<std::pair<std::string, std::string>> env = {},
                          std::function<void()> before_exec = {})
      : home_(home) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    log_ = home / "stderr.log";
    const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
    std::string binary = std::string(dir ? dir : ".") + "/quorvel";
    std::vector<std::pair<std::string, std::string>> set = {{"XDG_DATA_HOME", (home / "data").string()},
                                                            {"XDG_CONFIG_HOME", (home / "config").string()},
                                                            {"XDG_RUNTIME_DIR", (home / "run").string()},
                                                            {"QUORVEL_LOG", "debug"}};  // overridden by the program
    for (auto& [name, value] : env) {
      auto same = std::find_if(set.begin(), set.end(), [&](const auto& kv) { return kv.first == name; });
      if (same != set.end()) same->second = value;
      else set.emplace_back(name, value);
    }
    // The child's environment is made here: between fork and exec a thread
    // of this process may hold a lock that setenv or malloc would wait on.
    // An inherited QUORVEL_IPC_PORT is dropped; one given in `env` stays.
    const bool port_given =
        std::any_of(set.begin(), set.end(), [](const auto& kv) { return kv.first == "QUORVEL_IPC_PORT"; });
    std::vector<std::string> entries = platform::child_environment(set);
    if (!port_given) std::erase_if(entries, [](const std::string& e) { return e.starts_with("QUORVEL_IPC_PORT="); });
    // The test programs turn the speech runtime's usage records off for
    // themselves; the program is started as a user's environment has it.
    std::erase_if(entries, [](const std::string& e) { return e.starts_with("ORT_DISABLE_TELEMETRY="); });
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {binary.data(), nullptr};
    pid_ = fork();
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd >= 0) ::dup2(fd, STDERR_FILENO);
      if (before_exec) before_exec();
      ::execve(binary.c_str(), argv, envp.data());
      _exit(127);
    }
  }
  ~RunningProgram() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  // XDG_DATA_HOME of the program (what tools/ipc needs to find it).
  fs::path data_home() const { return home_ / "data"; }
  fs::path data_dir() const { return data_home() / "ai.vindrel.quorvel"; }
  fs::path ipc_file() const { return data_dir() / "ipc.json"; }

  // Bounded generously: a loaded machine can take many seconds to start it.
  bool wait_for_ipc(std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    for (long i = 0; i < limit.count() / 25; ++i) {
      if (fs::exists(ipc_file())) {
        std::ifstream in(ipc_file());
        std::stringstream text;
        text << in.rdbuf();
        auto info = json::parse(text.str());
        if (info && info->is_object()) {
          url_ = info->as_object().find("url")->as_string();
          token_ = info->as_object().find("token")->as_string();
          return true;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Bounded generously: a first-launch migration under a sanitizer on a
  // loaded disk takes well over 10 s.
  std::pair<int, std::string> call(const std::string& command, const std::string& body = "",
                                   std::chrono::seconds read_limit = std::chrono::seconds(120)) {
    httplib::Client client(url_);
    client.set_read_timeout(read_limit.count(), 0);
    auto res = client.Post("/ipc/" + command, {{"Authorization", "Bearer " + token_}}, body, "application/json");
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  // The exit status, waiting at most `limit` (-2 past it); generous, as the
  // exit clean-up is slow under a sanitizer on a loaded machine.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(90)) {
    for (long i = 0; i < limit.count() / 25; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return -2;
  }

  std::string log() const { return read_file(log_); }
  // A file of the program's application data folder, "" when absent.
  std::string data_file(const std::string& name) const {
    return read_file(data_dir() / name);
  }
  static std::string read_file(const fs::path& path) { return read_bytes(path); }

  pid_t pid() const { return pid_; }
  // The transport's address, once wait_for_ipc() found it.
  const std::string& url() const { return url_; }

 private:
  fs::path home_;
  fs::path log_;
  pid_t pid_ = -1;
  bool waited_ = false;
  std::string url_, token_;
};

}  // namespace quorvel::testing
