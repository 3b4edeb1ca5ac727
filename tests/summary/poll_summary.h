// Polling a meeting's summary through the real program until it reaches a
// status, for the summary job's end-to-end tests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "json/json.h"
#include "support/running_program.h"

namespace quorvel::summary::testing {

// The polled reply for meeting "m1" once its status reads `want` (within
// 30 s); nullopt on time-out.
inline std::optional<json::Value> poll_until(quorvel::testing::RunningProgram& program, const std::string& want) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    auto [code, body] = program.call("api_get_summary", R"({"meetingId":"m1"})");
    if (code == 200) {
      auto parsed = json::parse(body);
      if (parsed && parsed->find("status")->as_string() == want) return std::move(*parsed);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace quorvel::summary::testing
