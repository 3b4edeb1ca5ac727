#include "config/provider_addresses.h"

#include <cstdlib>

#include "base/no_destructor.h"

namespace quorvel::config {
namespace {

// Never destroyed: every request task reads it, and one may still be running
// while the process exits.
ProviderAddresses& process_addresses() {
  static NoDestructor<ProviderAddresses> addresses;
  return *addresses;
}

void override_from(const EnvironmentLookup& lookup, const char* variable, std::string& value) {
  const char* given = lookup(variable);
  if (given != nullptr && *given != '\0') value = given;
}

}  // namespace

ProviderAddresses provider_addresses_from_environment(const EnvironmentLookup& lookup) {
  ProviderAddresses a;
  override_from(lookup, kOpenAIBaseUrlVariable, a.openai_base_url);
  override_from(lookup, kAnthropicBaseUrlVariable, a.anthropic_base_url);
  override_from(lookup, kGroqBaseUrlVariable, a.groq_base_url);
  override_from(lookup, kOpenRouterBaseUrlVariable, a.openrouter_base_url);
  override_from(lookup, kGeminiBaseUrlVariable, a.gemini_base_url);
  override_from(lookup, kMistralBaseUrlVariable, a.mistral_base_url);
  override_from(lookup, kOllamaDefaultEndpointVariable, a.ollama_default_endpoint);
  return a;
}

void load_provider_addresses() {
  process_addresses() = provider_addresses_from_environment([](const char* name) { return std::getenv(name); });
}

const ProviderAddresses& provider_addresses() { return process_addresses(); }

}  // namespace quorvel::config
