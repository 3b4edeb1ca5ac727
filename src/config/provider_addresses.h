// Where the language-model providers are reached. Each base address is a
// setting so that a deployment, a reviewer or a test can point a provider at
// another server (a fake on 127.0.0.1, say); paths are appended by the
// callers, so a base address carries no trailing "/". The defaults and the
// variables that replace them are the provider table's
// (records/llm_providers.h).
//
// At start the process reads the overrides from its environment once
// (load_provider_addresses), before any other thread runs; afterwards the
// values are only read.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "records/llm_providers.h"

namespace quorvel::config {

struct ProviderAddresses {
  // By the providers' order; "" for one without an address of its own. For
  // Ollama, the server used when the settings name no endpoint of their own.
  std::array<std::string, llm::kProviderCount> base_urls = defaults();

  std::string& base_url(llm::LLMProvider provider) { return base_urls[static_cast<std::size_t>(provider)]; }
  const std::string& base_url(llm::LLMProvider provider) const { return base_urls[static_cast<std::size_t>(provider)]; }

  static std::array<std::string, llm::kProviderCount> defaults();
};

// Answers a variable's value, or nullptr when it is unset.
using EnvironmentLookup = std::function<const char*(const char*)>;

// The defaults, each replaced by its variable when that is set and not empty.
// The values are taken as they stand.
ProviderAddresses provider_addresses_from_environment(const EnvironmentLookup& lookup);

// Reads the process environment into the process's addresses. Called once at
// start, before other threads run (getenv is not safe against a concurrent
// setenv, and readers hold references).
void load_provider_addresses();

// The process's addresses: the defaults until load_provider_addresses ran.
const ProviderAddresses& provider_addresses();

}  // namespace quorvel::config
