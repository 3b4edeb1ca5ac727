#include "records/llm_providers.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/provider_addresses.h"
#include "database/repositories/setting.h"
#include "llm/client.h"

namespace quorvel::llm {
namespace {

// Every provider as the rest of the system sees it, byte for byte: the texts
// the settings keep and the parser accepts, the names, where its key is kept
// and where its address comes from. Each is checked through the code that
// reads the table, not only in the table.
struct Expected {
  LLMProvider provider;
  std::string plain;
  std::string display;
  std::string stored;
  std::vector<std::string> aliases;
  KeySlot key_slot;
  std::string key_column;
  bool reads_stored_key;
  std::string base_url;
  std::string variable;
};

const std::vector<Expected>& expected_providers() {
  static const std::vector<Expected> kExpected = {
      {LLMProvider::OpenAI,
       "OpenAI",
       "OpenAI",
       "openai",
       {},
       KeySlot::Column,
       "openaiApiKey",
       true,
       "https://api.openai.com",
       "QUORVEL_OPENAI_BASE_URL"},
      {LLMProvider::Claude,
       "Claude",
       "Claude",
       "claude",
       {},
       KeySlot::Column,
       "anthropicApiKey",
       true,
       "https://api.anthropic.com",
       "QUORVEL_ANTHROPIC_BASE_URL"},
      {LLMProvider::Groq,
       "Groq",
       "Groq",
       "groq",
       {},
       KeySlot::Column,
       "groqApiKey",
       true,
       "https://api.groq.com",
       "QUORVEL_GROQ_BASE_URL"},
      {LLMProvider::Ollama,
       "Ollama",
       "Ollama",
       "ollama",
       {},
       KeySlot::Column,
       "ollamaApiKey",
       false,
       "http://localhost:11434",
       "QUORVEL_OLLAMA_DEFAULT_ENDPOINT"},
      {LLMProvider::OpenRouter,
       "OpenRouter",
       "OpenRouter",
       "openrouter",
       {},
       KeySlot::Column,
       "openRouterApiKey",
       true,
       "https://openrouter.ai",
       "QUORVEL_OPENROUTER_BASE_URL"},
      {LLMProvider::BuiltInAI,
       "BuiltInAI",
       "Built-in AI",
       "builtin-ai",
       {"localllama", "local-llama"},
       KeySlot::None,
       "",
       false,
       "",
       ""},
      {LLMProvider::CustomOpenAI,
       "CustomOpenAI",
       "Custom OpenAI",
       "custom-openai",
       {},
       KeySlot::CustomConfig,
       "",
       false,
       "",
       ""},
      {LLMProvider::Gemini,
       "Gemini",
       "Gemini",
       "gemini",
       {},
       KeySlot::Column,
       "geminiApiKey",
       true,
       "https://generativelanguage.googleapis.com",
       "QUORVEL_GEMINI_BASE_URL"},
      {LLMProvider::Mistral,
       "Mistral",
       "Mistral",
       "mistral",
       {},
       KeySlot::Column,
       "mistralApiKey",
       true,
       "https://api.mistral.ai",
       "QUORVEL_MISTRAL_BASE_URL"},
      {LLMProvider::AzureOpenAI,
       "AzureOpenAI",
       "Azure OpenAI",
       "azure-openai",
       {"azure"},
       KeySlot::CustomConfig,
       "",
       false,
       "",
       ""},
      {LLMProvider::Vorlis, "Vorlis", "Vorlis", "vorlis", {}, KeySlot::None, "", false, "", ""},
  };
  return kExpected;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TEST(LlmProviderTable, EveryProviderAsTheSystemSeesIt) {
  ASSERT_EQ(kProviders.size(), expected_providers().size());
  std::map<std::string, std::string> env;
  for (const Expected& e : expected_providers())
    if (!e.variable.empty()) env[e.variable] = "http://127.0.0.1:9/" + e.stored;
  const config::ProviderAddresses overridden = config::provider_addresses_from_environment(
      [&](const char* name) -> const char* { return env.contains(name) ? env.at(name).c_str() : nullptr; });
  const config::ProviderAddresses defaults =
      config::provider_addresses_from_environment([](const char*) { return static_cast<const char*>(nullptr); });

  for (std::size_t i = 0; i < kProviders.size(); ++i) {
    const Expected& e = expected_providers()[i];
    SCOPED_TRACE(e.plain);
    const ProviderRow& row = provider_row(e.provider);
    EXPECT_EQ(&row, &kProviders[i]);
    EXPECT_EQ(row.stored_text, e.stored);
    EXPECT_EQ(row.key_column, e.key_column);
    EXPECT_EQ(row.base_url_variable, e.variable);

    // The parser takes the stored text and each alias, in any case, and the
    // provider it answers is stored as the stored text.
    std::vector<std::string> accepted = e.aliases;
    accepted.push_back(e.stored);
    for (const std::string& text : accepted) {
      for (const std::string& given : {text, upper(text)}) {
        auto parsed = parse_llm_provider(given);
        ASSERT_TRUE(parsed) << given << ": " << parsed.error();
        EXPECT_EQ(*parsed, e.provider) << given;
        EXPECT_EQ(provider_row(*parsed).stored_text, e.stored) << given;
      }
    }
    EXPECT_EQ(display_name(e.provider), e.display);
    EXPECT_EQ(plain_name(e.provider), e.plain);
    EXPECT_EQ(reads_stored_api_key(e.provider), e.reads_stored_key);

    // The settings know a provider by its stored text only.
    auto slot = database::summary_provider_key_kind(e.stored);
    ASSERT_TRUE(slot) << slot.error().text();
    EXPECT_EQ(*slot, e.key_slot);
    for (const std::string& alias : e.aliases) {
      auto refused = database::summary_provider_key_kind(alias);
      ASSERT_FALSE(refused) << alias;
      EXPECT_EQ(refused.error().text(), "encountered unexpected or invalid data: Invalid provider: " + alias);
    }

    EXPECT_EQ(defaults.base_url(e.provider), e.base_url);
    EXPECT_EQ(overridden.base_url(e.provider), e.variable.empty() ? "" : env.at(e.variable));
  }
}

// A text no row holds is refused with the texts the settings and the jobs
// have always answered; the settings also refuse every text but the stored
// one (an alias, another case), which the parser accepts.
TEST(LlmProviderTable, AnUnknownTextIsRefused) {
  struct Case {
    std::string text;
    bool parses;
  };
  const std::vector<Case> cases = {
      {"", false},          {"anthropic", false},    {" openai", false},
      {"openai ", false},   {"azure_openai", false}, {"built-in ai", false},
      {"parakeet", false},  {"OpenAI", true},        {"Claude", true},
      {"localllama", true}, {"azure", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_llm_provider(c.text);
    EXPECT_EQ(parsed.has_value(), c.parses);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "Unsupported LLM provider: " + c.text);
    }
    EXPECT_EQ(provider_by_stored_text(c.text), nullptr);
    auto slot = database::summary_provider_key_kind(c.text);
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().text(), "encountered unexpected or invalid data: Invalid provider: " + c.text);
  }
}

}  // namespace
}  // namespace quorvel::llm
