// The language-model providers, one row each: every fact about a provider
// that more than one module needs. The chat client (llm/client.*) parses,
// names and routes by it, the addresses (config/provider_addresses.*) take
// their defaults and variables from it, the settings repository
// (database/repositories/setting.*) finds a key's slot by the stored text, and
// the insight model (summary/insight_model.*) checks that text before it
// reads a key.
//
//   const ProviderRow& row = provider_row(LLMProvider::Groq);
//   row.stored_text;        // "groq", as the settings keep it
//   row.base_url_variable;  // "QUORVEL_GROQ_BASE_URL"
//
// A provider at an address of its own that speaks one of the routes below is
// its variant, its row, and the migration of its key column. Below the
// subsystems, so that database/ and config/, which llm/ uses, read it too.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace quorvel::llm {

// In their fixed order, which is the rows' order.
enum class LLMProvider {
  OpenAI,
  Claude,
  Groq,
  Ollama,
  OpenRouter,
  BuiltInAI,
  CustomOpenAI,
  Gemini,
  Mistral,
  AzureOpenAI,
  Vorlis,
};

// What a chat request is on the wire.
enum class ChatRoute {
  OpenAIChat,         // a chat-completions request and reply
  AnthropicMessages,  // a messages request and reply, with the API version header
  BuiltIn,            // the built-in engine, no request at all
  VorlisTool,         // the cloud service's summarize tool
};

// Where an HTTP chat request goes; the path is the row's chat_path.
enum class ChatAddress {
  ProviderBase,     // the provider's base address (a setting; see base_url)
  OllamaEndpoint,   // the request's Ollama endpoint verbatim, else the base address
  CustomEndpoint,   // the request's endpoint without trailing "/"; required
  AzureDeployment,  // the deployment's base address with its API version; required
  None,             // no HTTP chat request
};

// The header that carries the API key.
enum class KeyHeader {
  Bearer,  // Authorization: Bearer <key>, sent also when the key is empty
  XApiKey,
  ApiKey,
  None,
};

// Where the settings keep a provider's API key.
enum class KeySlot {
  Column,        // a column of the settings row, named by key_column
  CustomConfig,  // the custom endpoint's configuration
  None,          // no key is kept
};

struct ProviderRow {
  LLMProvider provider;
  std::string_view plain_name;    // the variant's own name: "BuiltInAI"
  std::string_view display_name;  // as logs show it: "Built-in AI"
  // The text the settings keep and every key lookup compares exactly, then
  // the other texts parse_llm_provider accepts ("" for none; both written
  // out, as g++ 12 cannot read a defaulted one at compile time).
  std::string_view stored_text;
  std::array<std::string_view, 2> aliases;
  ChatRoute route;
  ChatAddress address;
  std::string_view chat_path;
  KeyHeader key_header;
  // Whether the request carries the caller's max_tokens, temperature and top_p.
  bool sends_sampling;
  // The provider's own base address, and the variable that replaces it at
  // start; both "" for a provider without one.
  std::string_view base_url;
  std::string_view base_url_variable;
  KeySlot key_slot;
  std::string_view key_column;  // for KeySlot::Column
  // Whether the jobs read the key from its column for a chat request.
  bool reads_stored_key;
};

inline constexpr std::array<ProviderRow, 11> kProviders = {{
    {.provider = LLMProvider::OpenAI,
     .plain_name = "OpenAI",
     .display_name = "OpenAI",
     .stored_text = "openai",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::ProviderBase,
     .chat_path = "/v1/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = false,
     .base_url = "https://api.openai.com",
     .base_url_variable = "QUORVEL_OPENAI_BASE_URL",
     .key_slot = KeySlot::Column,
     .key_column = "openaiApiKey",
     .reads_stored_key = true},
    {.provider = LLMProvider::Claude,
     .plain_name = "Claude",
     .display_name = "Claude",
     .stored_text = "claude",
     .aliases = {"", ""},
     .route = ChatRoute::AnthropicMessages,
     .address = ChatAddress::ProviderBase,
     .chat_path = "/v1/messages",
     .key_header = KeyHeader::XApiKey,
     .sends_sampling = false,
     .base_url = "https://api.anthropic.com",
     .base_url_variable = "QUORVEL_ANTHROPIC_BASE_URL",
     .key_slot = KeySlot::Column,
     .key_column = "anthropicApiKey",
     .reads_stored_key = true},
    {.provider = LLMProvider::Groq,
     .plain_name = "Groq",
     .display_name = "Groq",
     .stored_text = "groq",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::ProviderBase,
     .chat_path = "/openai/v1/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = false,
     .base_url = "https://api.groq.com",
     .base_url_variable = "QUORVEL_GROQ_BASE_URL",
     .key_slot = KeySlot::Column,
     .key_column = "groqApiKey",
     .reads_stored_key = true},
    // The key column is kept and answered, but a chat request goes without it.
    {.provider = LLMProvider::Ollama,
     .plain_name = "Ollama",
     .display_name = "Ollama",
     .stored_text = "ollama",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::OllamaEndpoint,
     .chat_path = "/v1/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = false,
     .base_url = "http://localhost:11434",
     .base_url_variable = "QUORVEL_OLLAMA_DEFAULT_ENDPOINT",
     .key_slot = KeySlot::Column,
     .key_column = "ollamaApiKey",
     .reads_stored_key = false},
    {.provider = LLMProvider::OpenRouter,
     .plain_name = "OpenRouter",
     .display_name = "OpenRouter",
     .stored_text = "openrouter",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::ProviderBase,
     .chat_path = "/api/v1/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = false,
     .base_url = "https://openrouter.ai",
     .base_url_variable = "QUORVEL_OPENROUTER_BASE_URL",
     .key_slot = KeySlot::Column,
     .key_column = "openRouterApiKey",
     .reads_stored_key = true},
    {.provider = LLMProvider::BuiltInAI,
     .plain_name = "BuiltInAI",
     .display_name = "Built-in AI",
     .stored_text = "builtin-ai",
     .aliases = {"localllama", "local-llama"},
     .route = ChatRoute::BuiltIn,
     .address = ChatAddress::None,
     .chat_path = "",
     .key_header = KeyHeader::None,
     .sends_sampling = false,
     .base_url = "",
     .base_url_variable = "",
     .key_slot = KeySlot::None,
     .key_column = "",
     .reads_stored_key = false},
    {.provider = LLMProvider::CustomOpenAI,
     .plain_name = "CustomOpenAI",
     .display_name = "Custom OpenAI",
     .stored_text = "custom-openai",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::CustomEndpoint,
     .chat_path = "/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = true,
     .base_url = "",
     .base_url_variable = "",
     .key_slot = KeySlot::CustomConfig,
     .key_column = "",
     .reads_stored_key = false},
    {.provider = LLMProvider::Gemini,
     .plain_name = "Gemini",
     .display_name = "Gemini",
     .stored_text = "gemini",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::ProviderBase,
     .chat_path = "/v1beta/openai/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = false,
     .base_url = "https://generativelanguage.googleapis.com",
     .base_url_variable = "QUORVEL_GEMINI_BASE_URL",
     .key_slot = KeySlot::Column,
     .key_column = "geminiApiKey",
     .reads_stored_key = true},
    {.provider = LLMProvider::Mistral,
     .plain_name = "Mistral",
     .display_name = "Mistral",
     .stored_text = "mistral",
     .aliases = {"", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::ProviderBase,
     .chat_path = "/v1/chat/completions",
     .key_header = KeyHeader::Bearer,
     .sends_sampling = false,
     .base_url = "https://api.mistral.ai",
     .base_url_variable = "QUORVEL_MISTRAL_BASE_URL",
     .key_slot = KeySlot::Column,
     .key_column = "mistralApiKey",
     .reads_stored_key = true},
    {.provider = LLMProvider::AzureOpenAI,
     .plain_name = "AzureOpenAI",
     .display_name = "Azure OpenAI",
     .stored_text = "azure-openai",
     .aliases = {"azure", ""},
     .route = ChatRoute::OpenAIChat,
     .address = ChatAddress::AzureDeployment,
     .chat_path = "/chat/completions",
     .key_header = KeyHeader::ApiKey,
     .sends_sampling = true,
     .base_url = "",
     .base_url_variable = "",
     .key_slot = KeySlot::CustomConfig,
     .key_column = "",
     .reads_stored_key = false},
    // The key is the device credential of the pairing, not a setting.
    {.provider = LLMProvider::Vorlis,
     .plain_name = "Vorlis",
     .display_name = "Vorlis",
     .stored_text = "vorlis",
     .aliases = {"", ""},
     .route = ChatRoute::VorlisTool,
     .address = ChatAddress::None,
     .chat_path = "",
     .key_header = KeyHeader::None,
     .sends_sampling = false,
     .base_url = "",
     .base_url_variable = "",
     .key_slot = KeySlot::None,
     .key_column = "",
     .reads_stored_key = false},
}};

inline constexpr std::size_t kProviderCount = kProviders.size();

constexpr bool rows_follow_the_variants() {
  for (std::size_t i = 0; i < kProviders.size(); ++i)
    if (static_cast<std::size_t>(kProviders[i].provider) != i) return false;
  return static_cast<std::size_t>(LLMProvider::Vorlis) + 1 == kProviders.size();
}
static_assert(rows_follow_the_variants(), "one row per variant, in the variants' order");

// Parsing takes the first row with an equal text: a text in two rows would
// name the later one nowhere.
constexpr bool texts_are_distinct() {
  const auto texts_of = [](const ProviderRow& row) {
    return std::array<std::string_view, 3>{row.stored_text, row.aliases[0], row.aliases[1]};
  };
  for (std::size_t i = 0; i < kProviders.size(); ++i) {
    if (kProviders[i].stored_text.empty()) return false;
    for (std::size_t j = i; j < kProviders.size(); ++j) {
      const auto a = texts_of(kProviders[i]);
      const auto b = texts_of(kProviders[j]);
      for (std::size_t x = 0; x < a.size(); ++x)
        for (std::size_t y = i == j ? x + 1 : 0; y < b.size(); ++y)
          if (!a[x].empty() && a[x] == b[y]) return false;
    }
  }
  return true;
}
static_assert(texts_are_distinct(), "every stored text and alias names one provider");

constexpr const ProviderRow& provider_row(LLMProvider provider) {
  return kProviders[static_cast<std::size_t>(provider)];
}

// The row whose stored text is `text` exactly, or nullptr.
constexpr const ProviderRow* provider_by_stored_text(std::string_view text) {
  for (const ProviderRow& row : kProviders)
    if (row.stored_text == text) return &row;
  return nullptr;
}

}  // namespace quorvel::llm
