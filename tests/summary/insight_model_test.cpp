// Choosing the summary model for polishing and inference from the settings
// row, the key from the credential store, and the Vorlis pairing step.
#include "base/format.h"
#include "summary/insight_model.h"

#include <functional>

#include <gtest/gtest.h>

#include "database/repositories/setting.h"
#include "json/json.h"
#include "summary/insights_fixture.h"

namespace quorvel::summary {
namespace {

using quorvel::summary::testing::kCredentialService;

// The quotes keep a present but empty text, shown as '', apart from an absent one, shown as a
// dash.
std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
template <class T>
std::string num(const std::optional<T>& v) {
  return v ? quorvel::format("{}", *v) : "-";
}

// provider|model|key|ollama endpoint|endpoint|max tokens|temperature|top-p
std::string describe(const SummaryModelConfig& c) {
  // The key is a plain string, not an optional, so an empty one shows as nothing between two bars,
  // as in "Ollama|llama3||-".
  return quorvel::format("{}|{}|{}|{}|{}|{}|{}|{}", llm::plain_name(c.provider), c.model, c.api_key,
                         opt(c.ollama_endpoint), opt(c.endpoint), num(c.max_tokens), num(c.temperature), num(c.top_p));
}

// Public: the cases' set-up functions call the helpers.
class InsightModelTest : public testing::InsightsFixture {
 public:
  // The account name is the settings column with "settings." in front, the same form the fixture
  // clears before each test.
  void key(const std::string& column, const std::string& value) {
    ASSERT_TRUE(keychain().set(kCredentialService, "settings." + column, value));
  }
  // The model name in here must not appear in any result, since the selection takes the model from
  // the settings row. The two fractions are exact in binary, so they print as 0.5 and 0.25 without
  // rounding digits. The key is optional because an endpoint may need none.
  void custom(std::optional<std::string> api_key) {
    llm::CustomOpenAIConfig config{.endpoint = "https://llm.example/v1",
                                   .apiKey = std::move(api_key),
                                   .model = "ignored-model",
                                   .maxTokens = 512,
                                   .temperature = 0.5f,
                                   .topP = 0.25f};
    auto saved = database::save_custom_openai_config(pool(), config, keychain());
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }
  // The selection's record, or "error: " and its text.
  std::string select() {
    auto config = load_summary_model_config(pool(), keychain());
    return config ? describe(*config) : "error: " + config.error();
  }
};

TEST_F(InsightModelTest, SelectsFromTheSettingsRow) {
  // Handed to the credential store by some cases. Where an error is expected it shows how a failed
  // read is reported; where success is expected it proves that the store was not read.
  const platform::KeychainError broken{platform::KeychainError::kPlatformFailure, "locked"};
  struct Case {
    std::string name;
    std::function<void(InsightModelTest&)> setup;
    std::string expected;  // a prefix when it ends with "…"
  };
  // The escapes are a no-break space and an em space in UTF-8, so the blank cases show that
  // trimming covers more than ASCII. X'FF' is a byte that is not valid UTF-8, which makes the row
  // unreadable rather than blank.
  const Case cases[] = {
      {"no row", [](auto&) {}, "error: no summary model configured"},
      {"blank model", [](auto& t) { t.settings_row("ollama", " \t\xC2\xA0"); }, "error: no summary model configured"},
      {"blank provider", [](auto& t) { t.settings_row("\xE2\x80\x83", "m"); }, "error: no summary model configured"},
      {"unknown provider", [](auto& t) { t.settings_row(" nope ", "m"); }, "error: Unsupported LLM provider: nope"},
      {"undecodable row", [](auto& t) { t.sql("INSERT INTO settings (id, provider, model, whisperModel) VALUES "
                                               "('1', 'openai', X'FF', 'w')"); },
       "error: could not read model settings: …"},
      {"openai with key, texts trimmed",
       [](auto& t) {
         t.settings_row("\xC2\xA0openai ", " gpt-4o\n");
         t.key("openaiApiKey", "sk-1");
       },
       "OpenAI|gpt-4o|sk-1|-|-|-|-|-"},
      {"claude reads its own column",
       [](auto& t) {
         // Both keys are stored, so picking the wrong column would show up as "wrong" in the
         // result.
         t.settings_row("claude", "c");
         t.key("anthropicApiKey", "ak");
         t.key("openaiApiKey", "wrong");
       },
       "Claude|c|ak|-|-|-|-|-"},
      {"capitals fail the exact key lookup",
       [](auto& t) {
         // The provider's name is recognized in capitals, or the error would be the unsupported
         // one, but the key lookup wants the exact lower-case name. "Ollama" in capitals passes
         // further down because it needs no key.
         t.settings_row("OpenAI", "gpt");
         t.key("openaiApiKey", "sk-1");
       },
       "error: Invalid provider: OpenAI"},
      {"missing key", [](auto& t) { t.settings_row("mistral", "m"); }, "error: API key not found for mistral"},
      {"empty key",
       [](auto& t) {
         // A key that is stored but empty gets the same error as a missing one.
         t.settings_row("gemini", "g");
         t.key("geminiApiKey", "");
       },
       "error: API key not found for gemini"},
      {"unreadable key",
       [&](auto& t) {
         t.settings_row("groq", "g");
         t.keychain().fail_with(broken);
       },
       "error: failed to retrieve API key for groq: …"},
      {"only a row with another id",
       [](auto& t) {
         // The provider and model are taken from this row even though its id is 7, yet the key is
         // reported as not found although it is in the store.
         t.settings_row("openrouter", "r", "NULL", "7");
         t.key("openRouterApiKey", "or-key");
       },
       "error: API key not found for openrouter"},
      {"custom endpoint at another id", [](auto& t) { t.settings_row("custom-openai", "m", "NULL", "7"); },
       "error: custom-openai provider selected but no endpoint/key configured"},
      {"Ollama in capitals, endpoint NULL", [](auto& t) { t.settings_row("Ollama", "llama3"); },
       "Ollama|llama3||-|-|-|-|-"},
      {"empty Ollama endpoint stays present", [](auto& t) { t.settings_row("ollama", "llama3", "''"); },
       "Ollama|llama3||''|-|-|-|-"},
      {"Ollama endpoint as stored", [](auto& t) { t.settings_row("ollama", "l", "' http://h:1/ '"); },
       "Ollama|l||' http://h:1/ '|-|-|-|-"},
      {"azure without configuration", [](auto& t) { t.settings_row("azure", "dep"); },
       "error: azure provider selected but no endpoint/key configured"},
      {"azure reads the configuration, not the key columns",
       [](auto& t) {
         t.settings_row("azure", "dep");
         t.custom("az-key");
       },
       "AzureOpenAI|dep|az-key|-|'https://llm.example/v1'|512|0.5|0.25"},
      {"custom without apiKey",
       [](auto& t) {
         // A missing key is no error for a custom endpoint: the key field stays empty and the
         // limits are still carried over.
         t.settings_row("custom-openai", "mine");
         t.custom(std::nullopt);
       },
       "CustomOpenAI|mine||-|'https://llm.example/v1'|512|0.5|0.25"},
      {"unreadable configuration",
       [](auto& t) {
         t.settings_row("custom-openai", "mine");
         t.sql("UPDATE settings SET customOpenAIConfig = '{not json'");
       },
       "error: failed to retrieve custom endpoint config: …"},
      {"built-in model reads no key",
       [&](auto& t) {
         t.settings_row("builtin-ai", "gemma3:1b");
         t.keychain().fail_with(broken);
       },
       "BuiltInAI|gemma3:1b||-|-|-|-|-"},
      {"Vorlis reads no key and no pairing",
       [&](auto& t) {
         // Selecting Vorlis succeeds with no credentials filled in. complete_vorlis_pairing adds
         // them in a later step, so a caller must run it before using the model.
         t.settings_row("vorlis", "vorlis");
         t.keychain().fail_with(broken);
       },
       "Vorlis|vorlis||-|-|-|-|-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM settings");
    // An earlier case may have left the store failing, which would spoil the cases that expect a
    // key to be found.
    keychain().fail_with(std::nullopt);
    // These are the columns that key() fills in the cases. A case that stores a key under another
    // column needs it added here, or the key would reach the cases after it.
    for (const char* column : {"openaiApiKey", "anthropicApiKey", "openRouterApiKey", "geminiApiKey"})
      (void)keychain().remove(kCredentialService, std::string("settings.") + column);
    c.setup(*this);
    const std::string got = select();
    if (c.expected.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so cutting three from the end leaves the fixed
      // prefix. What follows it is the lower layer's own message.
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST(UnavailableResult, WritesItsMembersInKeyOrder) {
  EXPECT_EQ(json::to_text(unavailable_result(kEmptyTranscriptReason, kEmptyTranscriptDetail)),
            R"({"detail":"this meeting has no transcript segments","reason":"empty_transcript","status":"unavailable"})");
}

TEST_F(InsightModelTest, PairingStepFillsVorlisOrAnswersNotPaired) {
  SummaryModelConfig vorlis{.model = "vorlis", .provider = llm::LLMProvider::Vorlis};

  SummaryModelConfig unpaired = vorlis;
  // A returned value is the answer to hand back instead of running the model; an empty one means
  // the config is ready. The detail text is passed in, so polishing and inference can each name
  // their own feature.
  auto refused = complete_vorlis_pairing(unpaired, app(), kPolishUnpairedDetail, keychain());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(json::to_text(*refused),
            R"({"detail":"pair this device with Vorlis to enable transcript polish","reason":"not_paired",)"
            R"("status":"unavailable"})");

  // Saved with a trailing slash, which is gone from the endpoint below. The device token becomes
  // the key.
  ASSERT_TRUE(stt_engine::save_relay_config(app(), "http://127.0.0.1:9/", "vdvt_device", "", "", keychain()));
  SummaryModelConfig paired = vorlis;
  EXPECT_EQ(complete_vorlis_pairing(paired, app(), kInferenceUnpairedDetail, keychain()), std::nullopt);
  EXPECT_EQ(describe(paired), "Vorlis|vorlis|vdvt_device|-|'http://127.0.0.1:9'|-|-|-");

  keychain().fail_with(platform::KeychainError{platform::KeychainError::kNoStorageAccess, "no session bus"});
  // Reads the pairing directly to get the text of the failure. The step must report that text as
  // its detail in place of the one passed in, though the reason is still the not-paired one.
  const auto read = stt_engine::load_relay_config(app(), keychain());
  ASSERT_FALSE(read.has_value());
  SummaryModelConfig unreadable = vorlis;
  refused = complete_vorlis_pairing(unreadable, app(), kInferenceUnpairedDetail, keychain());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, unavailable_result(kNotPairedReason, read.error()));
  EXPECT_EQ(unreadable.api_key, "");

  // Any other provider passes untouched, without reading the pairing.
  SummaryModelConfig ollama{.model = "l", .provider = llm::LLMProvider::Ollama};
  // The store is still set to fail from above, so passing without a refusal shows that the pairing
  // was not consulted.
  EXPECT_EQ(complete_vorlis_pairing(ollama, app(), kPolishUnpairedDetail, keychain()), std::nullopt);
  EXPECT_EQ(describe(ollama), "Ollama|l||-|-|-|-|-");
  EXPECT_EQ(logs_->text(), "");
}

}  // namespace
}  // namespace quorvel::summary
