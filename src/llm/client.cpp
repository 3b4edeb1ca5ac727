/*
 * Carries one completion request to the built-in engine, the summarize relay or an HTTP chat
 * endpoint, and brings back the reply text or an error text. The provider's table row picks the
 * path; on the HTTP path the same row also decides the address, the key header and the body's
 * shape. Address and headers are built before the send because either can fail, and the reply is
 * then checked in turn for status, complete body, valid JSON and content. No state is kept here
 * between calls.
 */
#include "llm/client.h"

#include <utility>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "json/json.h"
#include "llm/client_records.h"
#include "net/http.h"
#include "net/status.h"
#include "net/url_policy.h"
#include "summary_engine/generation.h"

namespace quorvel::llm {
namespace {

constexpr std::string_view kLlmClientTarget = "app_lib::summary::llm_client";
// Shared by the checks made before a send and by send_failure_text, so a cancelled call reads the
// same whether or not the request had started.
constexpr std::string_view kCancelled = "Summary generation was cancelled";
constexpr std::string_view kAzureApiVersion = "2024-10-21";
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr std::string_view kJsonContentType = "application/json";
// Goes out with each Claude request; the caller's own max_tokens is not used on that route.
constexpr uint32_t kClaudeMaxTokens = 2048;

// The result is a view into the caller's text, which must outlive it. "base//" gives "base"; a
// text of slashes alone gives an empty view.
std::string_view trim_trailing_slashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// A failed send in the route's words: the token won the race, the time limit
// ran out, or the client's own text behind the route's prefix.
std::string send_failure_text(const net::Error& error, std::string timed_out, std::string_view prefix) {
  if (error.kind == net::ErrorKind::Cancelled) return std::string(kCancelled);
  if (error.kind == net::ErrorKind::Timeout) return timed_out;
  return quorvel::format("{}{}", prefix, error.message);
}

// With chat path "/c", the endpoint "E/d/" gives "E/d/c?api-version=2024-10-21", while
// "E/d/?api-version=X" gives "E/d/c?api-version=X": the caller's version is kept.
std::string azure_address(std::string_view endpoint, std::string_view chat_path) {
  std::string_view base = trim_trailing_slashes(endpoint);
  if (base.find("api-version=") == std::string_view::npos)
    return quorvel::format("{}{}?api-version={}", base, chat_path, kAzureApiVersion);
  // The endpoint brings its own query: the chat path goes before it.
  auto q = base.find('?');
  // Trimmed a second time because a slash just before the '?' was not at the end of the whole
  // endpoint, so the first trim left it in place.
  std::string_view path = trim_trailing_slashes(base.substr(0, q));
  // npos has to be tested first, since substr throws when its start lies past the end. The '?'
  // stays at the front of query, so the format adds none.
  std::string_view query = q == std::string_view::npos ? std::string_view{} : base.substr(q);
  return quorvel::format("{}{}{}", path, chat_path, query);
}

Result<std::string> chat_address(const LlmCompletionRequest& r, const ProviderRow& row,
                                 const config::ProviderAddresses& a) {
  switch (row.address) {
    case ChatAddress::ProviderBase: return quorvel::format("{}{}", a.base_url(row.provider), row.chat_path);
    case ChatAddress::OllamaEndpoint:
      // Only an absent endpoint falls back to the configured base; a present one, even if empty,
      // is joined to the path with its slashes untouched.
      return quorvel::format("{}{}", r.ollama_endpoint.value_or(a.base_url(row.provider)), row.chat_path);
    case ChatAddress::CustomEndpoint:
      if (!r.endpoint) return Err("Custom OpenAI endpoint not configured");
      return quorvel::format("{}{}", trim_trailing_slashes(*r.endpoint), row.chat_path);
    case ChatAddress::AzureDeployment:
      if (!r.endpoint)
        return Err(
            "Azure OpenAI endpoint not configured (expected the deployment base URL, e.g. "
            "https://<resource>.openai.azure.com/openai/deployments/<deployment>)");
      return azure_address(*r.endpoint, row.chat_path);
    case ChatAddress::None: break;
  }
  // Reached by a row marked ChatAddress::None, so such a provider fails before anything is sent.
  return Err("no chat address for this provider");
}

// Each value is checked before anything is sent; the error names the header,
// never its value.
Result<net::Headers> chat_headers(const LlmCompletionRequest& r, const ProviderRow& row) {
  struct Entry {
    std::string_view name;
    std::string value;
    std::string_view invalid;
  };
  // Collected first so that a single loop can check the key and the constant values alike, each
  // paired with its own error text.
  std::vector<Entry> entries;
  // The row alone decides whether a key header goes out. An empty api_key still adds one, which
  // for Bearer means the value "Bearer ".
  switch (row.key_header) {
    case KeyHeader::XApiKey: entries.push_back({"x-api-key", r.api_key, "Invalid API key format"}); break;
    case KeyHeader::ApiKey: entries.push_back({"api-key", r.api_key, "Invalid Azure OpenAI api-key format"}); break;
    case KeyHeader::Bearer:
      entries.push_back({"Authorization", "Bearer " + r.api_key, "Invalid authorization header"});
      break;
    case KeyHeader::None: break;
  }
  if (row.route == ChatRoute::AnthropicMessages)
    entries.push_back({"anthropic-version", std::string(kAnthropicVersion), "Invalid anthropic version"});
  entries.push_back({"Content-Type", std::string(kJsonContentType), "Invalid content type"});

  net::Headers headers;
  for (auto& e : entries) {
    // One bad value fails the whole call, so a request never goes out with just some of its
    // headers.
    if (!net::valid_header_value(e.value)) return Err(std::string(e.invalid));
    headers.push_back({std::string(e.name), std::move(e.value)});
  }
  return headers;
}

// The Claude shape carries the system prompt in its own field and ignores the request's sampling
// options; the OpenAI shape sends it as the first message, ahead of the user's.
std::string chat_body(const LlmCompletionRequest& r, const ProviderRow& row) {
  if (row.route == ChatRoute::AnthropicMessages) {
    ClaudeChatRequest body{.model = r.model,
                           .max_tokens = kClaudeMaxTokens,
                           .system = r.system_prompt,
                           .messages = {{"user", r.user_prompt}}};
    return json::to_text(claude_request_to_value(body));
  }
  ChatRequest body{.model = r.model,
                   .messages = {{"system", r.system_prompt}, {"user", r.user_prompt}},
                   .max_tokens = std::nullopt,
                   .temperature = std::nullopt,
                   .top_p = std::nullopt};
  // For other rows the three options stay none and skip_if_none leaves their keys out. Even here,
  // an option the caller did not set is absent from the JSON rather than null.
  if (row.sends_sampling) {
    body.max_tokens = r.max_tokens;
    body.temperature = r.temperature;
    body.top_p = r.top_p;
  }
  return json::to_text(chat_request_to_value(body));
}

// Works through the exchange in stages, each with its own error text: building, sending, status,
// reading, decoding and picking the first text. The first stage to fail ends the call.
Result<std::string> http_chat(const LlmCompletionRequest& r, const std::stop_token& stop,
                              const LlmClientSettings& settings) {
  const ProviderRow& row = provider_row(r.provider);
  std::string address = TRY(chat_address(r, row, settings.addresses));
  net::Headers headers = TRY(chat_headers(r, row));
  std::string_view shown = row.display_name;
  log::info(kLlmClientTarget, "🐞 LLM Request to {}: model={}", shown, r.model);

  auto sent = net::send({.method = "POST",
                         .url = std::move(address),
                         .headers = std::move(headers),
                         .body = chat_body(r, row),
                         .timeout = settings.chat_timeout,
                         .max_body = settings.max_reply_body},
                        stop);
  // Built ahead because the limit can run out at two points, during the send or while the body is
  // read, and both must give the same text.
  const std::string timed_out = quorvel::format("LLM request timed out after {}", limit_text(settings.chat_timeout));
  if (!sent) return Err(send_failure_text(sent.error(), timed_out, "Failed to send request to LLM: "));
  net::Response& response = *sent;
  // From here on the body is read whatever the token does.
  if (response.status() < 200 || response.status() > 299) {
    // A reply without a text of its own (a redirect, an empty error) is
    // named by its status.
    auto text = response.read_error_text();
    // A blank text counts as none: a 502 whose body is just "\r\n" is reported by its status
    // instead of an empty message.
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) {
      return Errf("LLM API request failed: HTTP {}", net::status_text(response.status()));
    }
    return Errf("LLM API request failed: {}", *text);
  }
  auto body = response.read_all();
  // The limit covers the whole exchange: a reply still arriving when it
  // runs out timed out, whatever the body holds so far.
  if (!body && body.error().kind == net::ErrorKind::Timeout) return Err(timed_out);
  // Must follow the timeout test above, or a slow reply would be reported as one that could not be
  // parsed.
  if (!body) return Errf("Failed to parse LLM response: {}", body.error().message);

  // A decoding error may quote the reply.
  std::optional<std::string> first;
  if (row.route == ChatRoute::AnthropicMessages) {
    auto decoded = claude_chat_response_from_json(*body);
    if (!decoded) return Errf("Failed to parse LLM response: {}", net::peer_excerpt(decoded.error()));
    log::info(kLlmClientTarget, "🐞 LLM Response received from {}", shown);
    // Later content blocks are dropped. With an empty list, first stays none.
    if (!decoded->content.empty()) first = std::move(decoded->content.front().text);
  } else {
    auto decoded = chat_response_from_json(*body);
    if (!decoded) return Errf("Failed to parse LLM response: {}", net::peer_excerpt(decoded.error()));
    log::info(kLlmClientTarget, "🐞 LLM Response received from {}", shown);
    if (!decoded->choices.empty()) first = std::move(decoded->choices.front().message.content);
  }
  // None means the reply held no choice or content block, which is an error. A first element with
  // empty text is still a value and returns "".
  if (!first) return Err("No content in LLM response");
  // trim's result is copied into a new string because first is destroyed on return.
  return std::string(unicode::trim(*first));
}

}  // namespace

Result<LLMProvider> parse_llm_provider(std::string_view text) {
  // Only the input is lowered, so the stored texts and aliases in the table must themselves be
  // lower case to match.
  std::string lowered = unicode::to_lower(text);
  // In the rows' order, so the first equal text decides.
  for (const ProviderRow& row : kProviders) {
    if (lowered == row.stored_text) return row.provider;
    // An empty alias is passed over; otherwise an empty input would match it and select that row's
    // provider.
    for (std::string_view alias : row.aliases)
      if (!alias.empty() && lowered == alias) return row.provider;
  }
  return Errf("Unsupported LLM provider: {}", text);
}

std::string_view display_name(LLMProvider provider) { return provider_row(provider).display_name; }

std::string_view plain_name(LLMProvider provider) { return provider_row(provider).plain_name; }

bool reads_stored_api_key(LLMProvider provider) { return provider_row(provider).reads_stored_key; }

Result<std::string> generate_llm_completion(const LlmCompletionRequest& request, std::stop_token stop,
                                            const LlmClientSettings& settings) {
  if (stop.stop_requested()) return Err(std::string(kCancelled));
  switch (provider_row(request.provider).route) {
    case ChatRoute::VorlisTool:
      if (!request.endpoint) return Err("Vorlis summary relay not available (device not paired)");
      // On this route api_key holds the device credential. The model, max_tokens and top_p are not
      // passed on.
      return summarize_with_vorlis(*request.endpoint, request.api_key, request.system_prompt, request.user_prompt,
                                   request.temperature, stop, settings.vorlis_timeout, settings.max_reply_body);
    case ChatRoute::BuiltIn:
      if (!request.app_data_dir) return Err("app_data_dir is required for BuiltInAI provider");
      // None of the sampling options or time limits are handed to the engine; the stop token is
      // the one means passed for ending it early.
      return summary_engine::generate_with_builtin_ai(request.model, request.system_prompt, request.user_prompt,
                                                      stop, *request.app_data_dir);
    case ChatRoute::OpenAIChat:
    // Both share http_chat, which looks at the route again to choose the body and the decoder.
    case ChatRoute::AnthropicMessages: break;
  }
  return http_chat(request, stop, settings);
}

Result<std::string> summarize_with_vorlis(std::string_view base_url, std::string_view device_credential,
                                          std::string_view system_prompt, std::string_view user_prompt,
                                          std::optional<float> temperature, std::stop_token stop,
                                          std::chrono::milliseconds timeout,
                                          std::optional<std::uint64_t> max_reply_body) {
  // Repeated from generate_llm_completion because this function can also be called directly.
  if (stop.stop_requested()) return Err(std::string(kCancelled));
  std::string address = quorvel::format("{}/api/tools/summarize", trim_trailing_slashes(base_url));
  // The device credential never crosses a network in the clear.
  if (!net::credential_url_allowed(address))
    return Err("Failed to reach Vorlis summary relay: the relay address must use https");

  json::Object args{{"system", json::Value(system_prompt)}, {"user", json::Value(user_prompt)}};
  // Added only when set, so the relay sees no temperature key instead of a null. It has to happen
  // before args is moved into body.
  if (temperature) args.insert_or_assign("temperature", json::Value(*temperature));
  json::Object body{{"args", json::Value(std::move(args))}};

  auto sent = net::send({.method = "POST",
                         .url = std::move(address),
                         .headers = {{"x-vorlis-key", std::string(device_credential)},
                                     {"Content-Type", std::string(kJsonContentType)}},
                         .body = json::to_text(json::Value(std::move(body))),
                         .timeout = timeout,
                         .max_body = max_reply_body},
                        stop);
  if (!sent)
    return Err(send_failure_text(sent.error(), "Vorlis summary relay timed out",
                                 "Failed to reach Vorlis summary relay: "));
  net::Response& response = *sent;
  int status = response.status();
  if (status < 200 || status > 299) {
    // 403 and 401 are answered from the status alone, without reading the body. Other failures
    // quote the reply's error text, or leave it empty when it cannot be read.
    if (status == 403) return Err("Vorlis summary relay: this device may not summarize (re-pair required)");
    if (status == 401) return Err("Vorlis summary relay: device not authorized (re-pair required)");
    auto text = response.read_error_text();
    return Errf("Vorlis summary relay returned HTTP {}: {}", status, text ? *text : std::string());
  }
  auto text = response.read_all();
  if (!text && text.error().kind == net::ErrorKind::Timeout) return Err("Vorlis summary relay timed out");
  if (!text) return Errf("Bad response from Vorlis summary relay: {}", text.error().message);
  auto reply = json::parse(*text);
  if (!reply) return Errf("Bad response from Vorlis summary relay: {}", net::peer_excerpt(reply.error()));

  const json::Value* result = reply->find("result");
  if (result != nullptr) {
    const json::Value* error = result->find("error");
    // Looked at before the text, so a result carrying both fails. An error that is not a string,
    // such as null, is ignored and the text is still tried; a missing or non-string detail counts
    // as empty.
    if (error != nullptr && error->is_string()) {
      const json::Value* detail = result->find("detail");
      return Errf("Vorlis summary relay: {} ({})", net::peer_excerpt(error->as_string()),
                  net::peer_excerpt(detail != nullptr && detail->is_string() ? detail->as_string() : std::string()));
    }
    const json::Value* summary = result->find("text");
    if (summary != nullptr && summary->is_string()) {
      // This view points into reply, so the text is copied before the function returns.
      std::string_view trimmed = unicode::trim(summary->as_string());
      // Blank text is not a success here, unlike on the chat routes: it falls through to the final
      // error, as do a missing result and a text that is not a string.
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return Err("Vorlis summary relay returned no text");
}

}  // namespace quorvel::llm
