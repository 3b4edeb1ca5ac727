// Where the language-model providers are reached. Each base address is a
// setting so that a deployment, a reviewer or a test can point a provider at
// another server (a fake on 127.0.0.1, say); paths are appended by the
// callers, so a base address carries no trailing "/".
//
// At start the process reads the overrides from its environment once
// (load_provider_addresses), before any other thread runs; afterwards the
// values are only read.
#pragma once

#include <functional>
#include <string>

namespace quorvel::config {

struct ProviderAddresses {
  std::string openai_base_url = "https://api.openai.com";
  std::string anthropic_base_url = "https://api.anthropic.com";
  std::string groq_base_url = "https://api.groq.com";
  std::string openrouter_base_url = "https://openrouter.ai";
  std::string gemini_base_url = "https://generativelanguage.googleapis.com";
  std::string mistral_base_url = "https://api.mistral.ai";
  // The Ollama server used when the settings name no endpoint of their own.
  std::string ollama_default_endpoint = "http://localhost:11434";
};

inline constexpr const char* kOpenAIBaseUrlVariable = "QUORVEL_OPENAI_BASE_URL";
inline constexpr const char* kAnthropicBaseUrlVariable = "QUORVEL_ANTHROPIC_BASE_URL";
inline constexpr const char* kGroqBaseUrlVariable = "QUORVEL_GROQ_BASE_URL";
inline constexpr const char* kOpenRouterBaseUrlVariable = "QUORVEL_OPENROUTER_BASE_URL";
inline constexpr const char* kGeminiBaseUrlVariable = "QUORVEL_GEMINI_BASE_URL";
inline constexpr const char* kMistralBaseUrlVariable = "QUORVEL_MISTRAL_BASE_URL";
inline constexpr const char* kOllamaDefaultEndpointVariable = "QUORVEL_OLLAMA_DEFAULT_ENDPOINT";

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
