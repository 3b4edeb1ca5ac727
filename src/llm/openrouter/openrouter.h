// The OpenRouter model list: every model the service offers, fetched without
// a key. There is no cache and no fallback; failures are error texts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"
#include "config/provider_addresses.h"
#include "llm/openrouter/openrouter_records.h"

namespace quorvel::llm::openrouter {

inline constexpr std::chrono::milliseconds kOpenRouterListTimeout = std::chrono::seconds(30);

struct OpenRouterListSettings {
  std::string base_url = config::provider_addresses().base_url(LLMProvider::OpenRouter);
  // The whole exchange, connecting to the last body byte.
  std::chrono::milliseconds timeout = kOpenRouterListTimeout;
};

// Blocks the calling thread until the exchange has ended. Fails with
// "Failed to make HTTP request: {}", "HTTP request failed with status: {}"
// or "Failed to parse JSON response: {}".
Result<std::vector<OpenRouterModelEntry>> fetch_openrouter_models(const OpenRouterListSettings& settings = {});

}  // namespace quorvel::llm::openrouter
