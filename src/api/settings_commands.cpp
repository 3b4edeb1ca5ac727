/*
 * Reads and writes the summary, transcription and custom endpoint settings through the database
 * layer, and probes an OpenAI-style chat endpoint over HTTP. The database commands take their pool
 * from the state and answer a failure with its logged text. Loading a provider choice takes two
 * steps, the row first and then the key of the provider that row names, so a failure in either
 * fails the whole call. Saving one checks the provider, stores the key if given and writes the row
 * last. The connection test touches no database, so it can run on values that are not saved yet.
 */
#include "api/settings_commands.h"

#include <fmt/format.h>

#include "api/api.h"
#include "base/debug_quote.h"
#include "base/log.h"
#include "base/unicode.h"
#include "database/repositories/setting.h"
#include "json/json.h"
#include "llm/ollama/ollama.h"
#include "net/http.h"
#include "net/status.h"
#include "summary_engine/sidecar.h"

namespace quorvel::api {

namespace {

constexpr std::string_view kSettingsCommandsTarget = "app_lib::api::api";

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// None, or Some("…") around the endpoint without its user-info and query.
std::string shown_endpoint(const OptText& endpoint) {
  // The bare None cannot be mistaken for an endpoint, since a present one is quoted inside
  // Some(…).
  if (!endpoint) return "None";
  return "Some(" + debug_quote(llm::ollama::endpoint_for_display(*endpoint)) + ")";
}

// A key never saved reads as "" where the provider has a column for it (the
// row exists), and as null where it has none.
std::optional<std::string> reply_key(database::ProviderKeyKind kind, std::optional<std::string> key) {
  // Only a missing key of the Column kind is turned into ""; a key that is present, even an empty
  // one, passes through unchanged for every kind.
  if (!key && kind == database::ProviderKeyKind::Column) return std::string();
  return key;
}

bool has_scheme(std::string_view endpoint) {
  return endpoint.starts_with("http://") || endpoint.starts_with("https://");
}

}  // namespace

// ---- summary model ----

Result<json::Prewritten> api_get_model_config(SettingsState state, OptText) {
  log::info(kSettingsCommandsTarget, "api_get_model_config called (native)");
  // The result has two layers: the outer one fails on a database error, the inner one is empty
  // when there is no row. Both are checked before the row is dereferenced.
  auto row = database::get_model_config(pool_of(state));
  if (!row) {
    log::error(kSettingsCommandsTarget, "❌ Failed to get model config from database: {}", row.error().text());
    return Err(row.error().text());
  }
  if (!*row) {
    log::warn(kSettingsCommandsTarget,
              "⚠️ No model config found in database - database may be empty or settings table not initialized");
    // Having no row is an answer and not an error, so the caller must be ready for a JSON null in
    // place of the object.
    return json::Prewritten{"null"};
  }
  database::SettingsRow& settings = **row;
  log::info(kSettingsCommandsTarget,
            "✅ Found model config in database: provider={}, model={}, whisperModel={}, ollamaEndpoint={}",
            settings.provider, settings.model, settings.whisperModel, shown_endpoint(settings.ollamaEndpoint));
  // The kind lookup runs first, and an unknown provider ends the chain with its error before any
  // key is read. TRY returns from the lambda only, so a failed key read also lands in `key` and is
  // logged below like a failed lookup.
  auto key = database::summary_provider_key_kind(settings.provider).and_then(
      [&](database::ProviderKeyKind kind) -> database::DbResult<std::optional<std::string>> {
        return reply_key(kind, TRY(database::get_api_key(pool_of(state), settings.provider)));
      });
  if (!key) {
    log::error(kSettingsCommandsTarget, "Failed to get API key for provider {}: {}", settings.provider,
               key.error().text());
    return Err(key.error().text());
  }
  log::info(kSettingsCommandsTarget, "Successfully retrieved model config and API key.");
  // The moves empty `settings` and `key`, so nothing after this point may read them; the log lines
  // that need the provider come earlier.
  return json::Prewritten{model_config_reply_to_json(ModelConfigReply{
      std::move(settings.provider), std::move(settings.model), std::move(settings.whisperModel), std::move(*key),
      std::move(settings.ollamaEndpoint)})};
}

Result<json::Value> api_save_model_config(SettingsState state, std::string provider, std::string model,
                                          std::string whisper_model, OptText api_key, OptText ollama_endpoint,
                                          OptText) {
  log::info(kSettingsCommandsTarget,
            "💾 api_save_model_config called (native): provider='{}', model='{}', whisperModel='{}', "
            "ollamaEndpoint={}",
            provider, model, whisper_model, shown_endpoint(ollama_endpoint));
  // A provider the key table does not know would make every later read of
  // the settings fail: refuse it before anything is written.
  auto kind = database::summary_provider_key_kind(provider);
  if (!kind) {
    log::error(kSettingsCommandsTarget, "❌ Failed to save model config to database: {}", kind.error().text());
    return Err(kind.error().text());
  }
  // The key first: when it cannot be stored, the old provider keeps its key.
  if (api_key && !api_key->empty() && *kind != database::ProviderKeyKind::CustomConfig) {
    // Reached only with a non-empty key for a provider that is not of the CustomConfig kind. An
    // absent or empty key skips this step, so the model can be changed without sending the key
    // again.
    log::info(kSettingsCommandsTarget, "🔑 API key provided, saving...");
    if (auto saved = database::save_api_key(pool_of(state), provider, *api_key); !saved) {
      log::error(kSettingsCommandsTarget, "❌ Failed to save API key: {}", saved.error().text());
      return Err(saved.error().text());
    }
  }
  // The key and the row are stored by two separate calls. When this second one fails, a key stored
  // just above stays stored although the command answers an error.
  if (auto saved = database::save_model_config(pool_of(state), provider, model, whisper_model, ollama_endpoint);
      !saved) {
    log::error(kSettingsCommandsTarget, "❌ Failed to save model config to database: {}", saved.error().text());
    return Err(saved.error().text());
  }
  // A new model choice ends the built-in engine's program; the next
  // generation starts a fresh one.
  summary_engine::detach_sidecar_manager();
  // Every failure has returned before the detach, so a refused save does not end the running
  // program. A save that repeats the current values does detach it.
  log::info(kSettingsCommandsTarget, "✅ Successfully saved model configuration to database");
  return success_object("Model configuration saved successfully");
}

// Asks for the key by provider name without looking up its kind first. A missing key therefore
// reads as "" for every provider the database call accepts, where the full configuration reply may
// hold null.
Result<std::string> api_get_api_key(SettingsState state, std::string provider, OptText) {
  log::info(kSettingsCommandsTarget, "api_get_api_key called (native) for provider '{}'", provider);
  auto key = database::get_api_key(pool_of(state), provider);
  if (!key) {
    log::error(kSettingsCommandsTarget, "Failed to get API key for provider '{}': {}", provider, key.error().text());
    return Err(key.error().text());
  }
  log::info(kSettingsCommandsTarget, "Successfully retrieved API key for provider '{}'.", provider);
  return key->value_or("");
}

// ---- transcription ----

Result<json::Prewritten> api_get_transcript_config(SettingsState state, OptText) {
  log::info(kSettingsCommandsTarget, "api_get_transcript_config called (native)");
  // The same two layers as the summary row: an outer database error, and an inner empty value when
  // nothing is stored.
  auto row = database::get_transcript_config(pool_of(state));
  if (!row) {
    log::error(kSettingsCommandsTarget, "Failed to get transcript config: {}", row.error().text());
    return Err(row.error().text());
  }
  if (!*row) {
    log::info(kSettingsCommandsTarget, "No transcript config found.");
    return json::Prewritten{"null"};
  }
  database::TranscriptSettingsRow& settings = **row;
  log::info(kSettingsCommandsTarget, "Found transcript config: provider={}, model={}", settings.provider,
            settings.model);
  // Summary and transcription providers have separate kind lookups and separate key readers. The
  // two used here must come from the same family, or the kind would describe a different key than
  // the one read.
  auto key = database::transcript_provider_key_kind(settings.provider).and_then(
      [&](database::ProviderKeyKind kind) -> database::DbResult<std::optional<std::string>> {
        return reply_key(kind, TRY(database::get_transcript_api_key(pool_of(state), settings.provider)));
      });
  if (!key) {
    log::error(kSettingsCommandsTarget, "Failed to get transcript API key for provider {}: {}", settings.provider,
               key.error().text());
    return Err(key.error().text());
  }
  log::info(kSettingsCommandsTarget, "Successfully retrieved transcript config and API key.");
  return json::Prewritten{transcript_config_reply_to_json(
      TranscriptConfigReply{std::move(settings.provider), std::move(settings.model), std::move(*key)})};
}

// Keeps the order of the summary save: provider check, key, then row. It has no CustomConfig
// exception, so any non-empty key is stored, and it leaves the summary engine's program running.
Result<json::Value> api_save_transcript_config(SettingsState state, std::string provider, std::string model,
                                               OptText api_key, OptText) {
  log::info(kSettingsCommandsTarget, "api_save_transcript_config called (native) for provider '{}'", provider);
  // Only the success of the lookup matters here; the kind itself is not used. An unknown provider
  // stops the command before the key or the row is written.
  if (auto kind = database::transcript_provider_key_kind(provider); !kind) {
    log::error(kSettingsCommandsTarget, "Failed to save transcript config: {}", kind.error().text());
    return Err(kind.error().text());
  }
  if (api_key && !api_key->empty()) {
    log::info(kSettingsCommandsTarget, "API key provided, saving for transcript provider...");
    if (auto saved = database::save_transcript_api_key(pool_of(state), provider, *api_key); !saved) {
      log::error(kSettingsCommandsTarget, "Failed to save transcript API key: {}", saved.error().text());
      return Err(saved.error().text());
    }
  }
  if (auto saved = database::save_transcript_config(pool_of(state), provider, model); !saved) {
    log::error(kSettingsCommandsTarget, "Failed to save transcript config: {}", saved.error().text());
    return Err(saved.error().text());
  }
  log::info(kSettingsCommandsTarget, "Successfully saved transcript configuration.");
  return success_object("Transcript configuration saved successfully");
}

// Answers a string on every success: a key that was never saved comes back as "" instead of null,
// as in the summary counterpart.
Result<std::string> api_get_transcript_api_key(SettingsState state, std::string provider, OptText) {
  log::info(kSettingsCommandsTarget, "api_get_transcript_api_key called (native) for provider '{}'", provider);
  auto key = database::get_transcript_api_key(pool_of(state), provider);
  if (!key) {
    log::error(kSettingsCommandsTarget, "Failed to get transcript API key for provider '{}': {}", provider,
               key.error().text());
    return Err(key.error().text());
  }
  log::info(kSettingsCommandsTarget, "Successfully retrieved transcript API key for provider '{}'.", provider);
  return key->value_or("");
}

// ---- custom OpenAI-compatible endpoint ----

Result<json::Prewritten> api_get_custom_openai_config(SettingsState state) {
  log::info(kSettingsCommandsTarget, "api_get_custom_openai_config called");
  auto config = database::get_custom_openai_config(pool_of(state));
  if (!config) {
    log::error(kSettingsCommandsTarget, "❌ Failed to get custom OpenAI config: {}", config.error().text());
    // The custom endpoint commands put their own words before the database text, while the
    // provider commands pass that text on bare.
    return Errf("Failed to get custom OpenAI configuration: {}", config.error().text());
  }
  if (!*config) {
    log::info(kSettingsCommandsTarget, "No custom OpenAI config found");
    return json::Prewritten{"null"};
  }
  // The log gets the display form of the endpoint, while the reply below is built from the stored
  // configuration itself.
  log::info(kSettingsCommandsTarget, "✅ Found custom OpenAI config: endpoint='{}', model='{}'",
            llm::ollama::endpoint_for_display((*config)->endpoint), (*config)->model);
  return json::Prewritten{llm::custom_openai_config_to_json(**config)};
}

// Checks every argument before building the record, so nothing is written unless all of them pass,
// and the first failing check decides the answer. Absent optional numbers pass and stay absent in
// the stored record.
Result<json::Value> api_save_custom_openai_config(SettingsState state, std::string endpoint, OptText api_key,
                                                  std::string model, std::optional<int32_t> max_tokens,
                                                  std::optional<float> temperature, std::optional<float> top_p) {
  log::info(kSettingsCommandsTarget, "api_save_custom_openai_config called: endpoint='{}', model='{}'",
            llm::ollama::endpoint_for_display(endpoint), model);
  // Blankness is tested before the scheme, so an empty field is reported as missing and not as
  // having a wrong prefix.
  if (blank(endpoint)) return Err("Endpoint URL is required");
  if (blank(model)) return Err("Model name is required");
  if (!has_scheme(endpoint)) return Err("Endpoint must start with http:// or https://");
  // Written as a negated range so that NaN, which fails both comparisons, is refused; testing for
  // below 0 or above 2 would let it through. The bounds 0.0 and 2.0 themselves pass.
  if (temperature && !(*temperature >= 0.0f && *temperature <= 2.0f)) {
    return Err("Temperature must be between 0.0 and 2.0");
  }
  if (top_p && !(*top_p >= 0.0f && *top_p <= 1.0f)) return Err("Top P must be between 0.0 and 1.0");
  // Also keeps the later cast to uint32_t exact: what passes is at least 1, whereas -1 would turn
  // into 4294967295.
  if (max_tokens && *max_tokens < 1) return Err("Max tokens must be at least 1");

  llm::CustomOpenAIConfig config;
  config.endpoint = std::string(unicode::trim(endpoint));
  config.model = std::string(unicode::trim(model));
  // A blank key leaves the field unset. Any other key is stored as it came, without trimming.
  if (api_key && !blank(*api_key)) config.apiKey = std::move(api_key);
  if (max_tokens) config.maxTokens = static_cast<uint32_t>(*max_tokens);
  config.temperature = temperature;
  config.topP = top_p;
  if (auto saved = database::save_custom_openai_config(pool_of(state), config); !saved) {
    log::error(kSettingsCommandsTarget, "❌ Failed to save custom OpenAI config: {}", saved.error().text());
    return Errf("Failed to save custom OpenAI configuration: {}", saved.error().text());
  }
  log::info(kSettingsCommandsTarget, "✅ Successfully saved custom OpenAI config for endpoint: {}",
            llm::ollama::endpoint_for_display(config.endpoint));
  return success_object("Custom OpenAI configuration saved successfully");
}

Result<json::Value> api_test_custom_openai_connection(framework::AppHandle, std::string endpoint, OptText api_key,
                                                      std::string model) {
  // The empty braces select the default test settings; calling the other function directly lets a
  // caller set the time limit.
  return test_custom_openai_connection(endpoint, api_key, model, {});
}

namespace {

// The reply's first choice carries a message with "content", else with
// "reasoning_content"; a key that is present counts whatever its value.
bool openai_compatible(const json::Value& reply) {
  // Each level is checked for its type before it is opened, so a reply of any shape gives a plain
  // false: [] stops here, and {"choices": []} stops at the empty array.
  if (!reply.is_object()) return false;
  const json::Value* choices = reply.as_object().find("choices");
  if (!choices || !choices->is_array() || choices->as_array().empty()) return false;
  const json::Value& first = choices->as_array().front();
  if (!first.is_object()) return false;
  const json::Value* message = first.as_object().find("message");
  if (!message || !message->is_object()) return false;
  return message->as_object().contains("content") || message->as_object().contains("reasoning_content");
}

}  // namespace

// Sends one short chat request and sorts the outcome in the order things can go wrong: bad scheme,
// no response, status outside 2xx, unreadable body, invalid JSON, wrong shape. Each stage answers
// its own text, so the user can tell how far the request got.
Result<json::Value> test_custom_openai_connection(std::string_view endpoint, const OptText& api_key,
                                                  std::string_view model, const ConnectionTestSettings& settings) {
  log::info(kSettingsCommandsTarget, "api_test_custom_openai_connection called: endpoint='{}', model='{}'",
            llm::ollama::endpoint_for_display(endpoint), model);
  // Runs before anything is sent, and catches an empty endpoint too, since "" has neither prefix.
  if (!has_scheme(endpoint)) return Err("Endpoint must start with http:// or https://");
  std::string_view base = endpoint;
  while (base.ends_with('/')) base.remove_suffix(1);

  // Keys in byte order.
  const json::Value body = json::Object{
      {"max_tokens", 5},
      {"messages", json::Array{json::Value(json::Object{{"content", "Hi"}, {"role", "user"}})}},
      {"model", model},
  };
  net::Request request{.method = "POST", .url = std::string(base) + "/chat/completions"};
  request.headers.push_back({"Content-Type", "application/json"});
  // A blank key sends no Authorization header at all, so an endpoint that asks for no key can be
  // tested as well.
  if (api_key && !blank(*api_key)) request.headers.push_back({"Authorization", "Bearer " + *api_key});
  request.body = json::to_text(body);
  request.timeout = settings.limit;

  // An error here means that no response was obtained. A response with a failing status still
  // counts as sent and is handled by the status check further down.
  auto sent = net::send(request);
  if (!sent) {
    log::error(kSettingsCommandsTarget, "❌ Custom OpenAI connection test failed: {}", sent.error().message);
    const std::string cause = net::failure_cause(sent.error(), settings.limit);
    switch (sent.error().kind) {
      case net::ErrorKind::Timeout: return Errf("Connection timed out. Please check the endpoint URL. ({})", cause);
      case net::ErrorKind::Connect:
        return Errf("Could not connect to endpoint. Please verify the URL is correct and the server is running. ({})",
                    cause);
      default: return Errf("Connection failed: {}", cause);
    }
  }
  const int status = sent->status();
  if (status < 200 || status > 299) {
    // An error body that cannot be read is replaced by empty text, so the status is still
    // reported.
    const std::string text = sent->read_error_text().value_or(std::string());
    log::warn(kSettingsCommandsTarget, "⚠️ Custom OpenAI connection test failed with status {}: {}",
              net::status_text(status), text);
    return Errf("Connection failed with status {}: {}", net::status_text(status), text);
  }
  // The status arrives before the body, so reading can still fail after a 2xx. The checks run from
  // the special to the general: too large, which shows that the endpoint does answer, then a
  // timeout, then everything else. Only after the last of them is `*read` certain to hold a value.
  auto read = sent->read_all();
  if (!read && read.error().kind == net::ErrorKind::TooLarge)
    return Errf("Endpoint is reachable but its reply is too large: {}", read.error().message);
  // A reply cut short is no reply to judge as JSON: its cause is the answer.
  if (!read && read.error().kind == net::ErrorKind::Timeout) {
    return Errf("Connection timed out. Please check the endpoint URL. ({})",
                net::failure_cause(read.error(), settings.limit));
  }
  if (!read) return Errf("Connection failed: {}", net::failure_cause(read.error()));
  const std::string text = std::move(*read);
  auto reply = json::parse(text);
  if (!reply) {
    const std::string reason = net::peer_excerpt(reply.error());
    log::warn(kSettingsCommandsTarget, "⚠️ Endpoint returned 200 but response is not valid JSON: {}", reason);
    return Errf("Endpoint is reachable but returned invalid JSON: {}. Response: {}", reason, net::peer_excerpt(text));
  }
  // Valid JSON is not enough: {"ok": true} parses but ends here. The excerpt of the reply goes to
  // the log only, and the answer is a fixed text.
  if (!openai_compatible(*reply)) {
    log::warn(kSettingsCommandsTarget, "⚠️ Endpoint returned 200 but response doesn't match OpenAI format: {}",
              net::peer_excerpt(text));
    return Err("Endpoint is reachable but doesn't appear to be OpenAI-compatible. Response is missing 'choices' "
               "array or 'message.content' / 'message.reasoning_content' field.");
  }
  log::info(kSettingsCommandsTarget, "✅ Custom OpenAI connection test successful - response validated");
  // Carries the status actually received, so an endpoint answering 201 is reported as 201 and not
  // as 200.
  return json::Value(json::Object{{"http_status", status},
                                  {"message", "Connection successful and response validated"},
                                  {"status", "success"}});
}

}  // namespace quorvel::api
