/*
 * Fetches the OpenRouter list in one blocking exchange and maps it to entries, turning the first
 * step that fails into an error text.
 */
#include "llm/openrouter/openrouter.h"

#include "net/http.h"
#include "net/status.h"

namespace quorvel::llm::openrouter {

Result<std::vector<OpenRouterModelEntry>> fetch_openrouter_models(const OpenRouterListSettings& settings) {
  auto sent = net::send({.method = "GET", .url = settings.base_url + "/api/v1/models", .timeout = settings.timeout});
  if (!sent) return Errf("Failed to make HTTP request: {}", net::failure_cause(sent.error(), settings.timeout));
  // The status is checked before the body is read, so an error page is never parsed as a model
  // list.
  const int status = sent->status();
  if (status < 200 || status > 299) return Errf("HTTP request failed with status: {}", net::status_text(status));
  auto body = sent->read_all();
  // A body that breaks off shares the parse failure's wording, but its cause comes from the
  // transport.
  if (!body) return Errf("Failed to parse JSON response: {}", net::failure_cause(body.error(), settings.timeout));
  auto reply = openrouter_response_from_json(*body);
  if (!reply) return Errf("Failed to parse JSON response: {}", net::peer_excerpt(reply.error()));
  return map_openrouter_models(std::move(reply->data));
}

}  // namespace quorvel::llm::openrouter
