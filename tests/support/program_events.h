// The running program's /events stream, read on a thread of its own from
// the moment of construction until destruction.
//
//   ProgramEvents events(program.ipc_file());
//   ASSERT_TRUE(events.wait_listening());
//   ... events.payloads("recording-stopped") ...
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "json/json.h"
#include "support/running_program.h"
#include "support/wait.h"

namespace quorvel::testing {

class ProgramEvents {
 public:
  explicit ProgramEvents(const std::filesystem::path& ipc_file) {
    const auto info = json::parse(RunningProgram::read_file(ipc_file)).value();
    url_ = info.as_object().find("url")->as_string();
    token_ = info.as_object().find("token")->as_string();
    reader_ = std::thread([this] {
      httplib::Client client(url_);
      client.set_read_timeout(300, 0);
      client.Get(
          "/events", {{"Authorization", "Bearer " + token_}},
          [&](const httplib::Response&) {
            listening_ = true;
            return true;
          },
          [&](const char* data, size_t len) {
            std::lock_guard lock(mutex_);
            stream_.append(data, len);
            return !stop_;
          });
      listening_ = true;
    });
  }
  ~ProgramEvents() {
    stop_ = true;
    reader_.join();
  }
  ProgramEvents(const ProgramEvents&) = delete;
  ProgramEvents& operator=(const ProgramEvents&) = delete;

  // The stream is registered once its head has arrived.
  bool wait_listening() { return wait_until([&] { return listening_.load(); }); }

  // Every complete event so far as (name, data line), in order.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    std::vector<std::pair<std::string, std::string>> out;
    for (auto at = stream_.find("event: "); at != std::string::npos; at = stream_.find("event: ", at + 1)) {
      const auto line_end = stream_.find('\n', at);
      const auto data_at = stream_.find("data: ", line_end);
      const auto end = data_at == std::string::npos ? std::string::npos : stream_.find('\n', data_at);
      if (end == std::string::npos) break;
      out.emplace_back(stream_.substr(at + 7, line_end - at - 7), stream_.substr(data_at + 6, end - data_at - 6));
    }
    return out;
  }
  // The data lines of one event.
  std::vector<std::string> payloads(const std::string& event) const {
    std::vector<std::string> out;
    for (auto& [name, data] : events())
      if (name == event) out.push_back(std::move(data));
    return out;
  }

 private:
  std::string url_, token_;
  mutable std::mutex mutex_;
  std::string stream_;
  std::atomic<bool> listening_{false}, stop_{false};
  std::thread reader_;
};

}  // namespace quorvel::testing
