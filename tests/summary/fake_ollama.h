// An Ollama server on 127.0.0.1 for the summary job's tests: it answers the
// model's context size and a fixed summary, or holds each chat reply until
// released, or fails it with HTTP 500.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "json/json.h"
#include "support/fake_http_server.h"

namespace quorvel::summary::testing {

inline constexpr const char* kFakeSummary = "# Release plan\n\n**Summary**\n\nShip on Friday.";

class FakeOllama {
 public:
  enum class Mode { Answer, Hold, Fail };

  FakeOllama() {
    using quorvel::testing::RecordedRequest;
    using quorvel::testing::Reply;
    server_.route("POST", "/api/show",
                  Reply::json(200, R"({"details":{"family":"llama"},"model_info":{"llama.context_length":8192}})"));
    server_.route("POST", "/v1/chat/completions", [this](const RecordedRequest&) {
      chats_.fetch_add(1);
      if (mode_ == Mode::Hold) {
        std::unique_lock lock(mutex_);
        released_.wait_for(lock, std::chrono::seconds(60), [this] { return released_flag_; });
      }
      if (mode_ == Mode::Fail) return Reply::json(500, R"({"error":"model exploded"})");
      return Reply::json(200, R"({"choices":[{"message":{"role":"assistant","content":)" +
                                   json::to_text(json::Value(kFakeSummary)) + "}}]}");
    });
  }
  ~FakeOllama() { release(); }

  void set_mode(Mode mode) {
    mode_ = mode;
    std::lock_guard lock(mutex_);
    released_flag_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_flag_ = true;
    }
    released_.notify_all();
  }
  // Waits until `n` chat requests have arrived.
  bool wait_for_chats(int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (chats_.load() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string url() const { return server_.url(); }

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  bool released_flag_ = false;
  std::atomic<Mode> mode_{Mode::Answer};
  std::atomic<int> chats_{0};
  quorvel::testing::FakeHttpServer server_;  // last: it goes first, after release()
};

}  // namespace quorvel::summary::testing
