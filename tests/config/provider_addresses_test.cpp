#include "config/provider_addresses.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quorvel::config {
namespace {

TEST(ProviderAddressesTest, DefaultsAndEnvironmentOverrides) {
  struct Row {
    std::string ProviderAddresses::*member;
    const char* variable;
    std::string default_value;
  };
  std::vector<Row> rows = {
      {&ProviderAddresses::openai_base_url, "QUORVEL_OPENAI_BASE_URL", "https://api.openai.com"},
      {&ProviderAddresses::anthropic_base_url, "QUORVEL_ANTHROPIC_BASE_URL", "https://api.anthropic.com"},
      {&ProviderAddresses::groq_base_url, "QUORVEL_GROQ_BASE_URL", "https://api.groq.com"},
      {&ProviderAddresses::openrouter_base_url, "QUORVEL_OPENROUTER_BASE_URL", "https://openrouter.ai"},
      {&ProviderAddresses::gemini_base_url, "QUORVEL_GEMINI_BASE_URL", "https://generativelanguage.googleapis.com"},
      {&ProviderAddresses::mistral_base_url, "QUORVEL_MISTRAL_BASE_URL", "https://api.mistral.ai"},
      {&ProviderAddresses::ollama_default_endpoint, "QUORVEL_OLLAMA_DEFAULT_ENDPOINT", "http://localhost:11434"},
  };
  std::map<std::string, std::string> env;
  auto lookup = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };

  auto unset = provider_addresses_from_environment(lookup);
  for (const auto& row : rows) EXPECT_EQ(unset.*row.member, row.default_value) << row.variable;

  // Each variable moves its own address only; an empty one counts as unset.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    env = {{rows[i].variable, "http://127.0.0.1:" + std::to_string(1000 + i)}};
    if (i > 0) env[rows[i - 1].variable] = "";
    auto set = provider_addresses_from_environment(lookup);
    for (std::size_t j = 0; j < rows.size(); ++j)
      EXPECT_EQ(set.*rows[j].member, i == j ? env[rows[i].variable] : rows[j].default_value)
          << rows[i].variable << " / " << rows[j].variable;
  }
}

}  // namespace
}  // namespace quorvel::config
