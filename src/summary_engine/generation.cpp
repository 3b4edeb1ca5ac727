/*
 * Turns a catalogue model and two prompts into one request to the local model program and hands
 * back its text. Model, file path, prompt format and manager are settled in that order, and the
 * first failure ends the call before anything is sent. The catalogue's sampling values are clamped
 * on the way into the request. The reply kind then separates the cancellations from a real answer,
 * which may still carry an error of its own.
 */
#include "summary_engine/generation.h"

#include <cmath>
#include <utility>

#include "base/log.h"
#include "base/unicode.h"
#include "net/http.h"
#include "summary_engine/sidecar.h"
#include "summary_engine/sidecar_records.h"

namespace quorvel::summary_engine {

namespace {

constexpr int32_t kMaxTokens = 4096;

// NaN, infinity and negative values become 0, so 0.7 passes unchanged while -0.5 gives 0.
float non_negative(float v) { return std::isfinite(v) && v >= 0 ? v : 0.0f; }

}  // namespace

SamplingValues sanitize_sampling(const ModelDef& m) {
  SamplingValues s;
  s.temperature = non_negative(m.temperature);
  s.top_k = m.top_k < 0 ? 0 : m.top_k;
  // Zero and below become 1 rather than 0, and larger values are capped: 0.9 stays, 1.5 gives 1,
  // and 0 gives 1.
  s.top_p = std::isfinite(m.top_p) && m.top_p > 0 ? std::min(m.top_p, 1.0f) : 1.0f;
  s.presence_penalty = non_negative(m.presence_penalty);
  s.frequency_penalty = non_negative(m.frequency_penalty);
  // The neutral value of this factor is 1, not 0, so an unusable value falls back to 1.
  s.repeat_penalty = std::isfinite(m.repeat_penalty) && m.repeat_penalty > 0 ? m.repeat_penalty : 1.0f;
  s.penalty_last_n = m.penalty_last_n < 0 ? 0 : m.penalty_last_n;
  return s;
}

Result<std::string> generate_with_builtin_ai(std::string_view model_name, std::string_view system_prompt,
                                             std::string_view user_prompt, std::stop_token cancel,
                                             const std::filesystem::path& app_data_dir) {
  // A default-constructed token has no stop state, so stop_possible() is false and both cancel
  // checks in this function are skipped.
  const bool has_token = cancel.stop_possible();
  if (has_token && cancel.stop_requested()) return Err("Generation cancelled before starting");
  log::info(kClientTarget, "Built-in AI generation request");
  log::info(kClientTarget, "Model: {}", model_name);
  auto model = find_builtin_model(model_name);
  if (!model) return Errf("Unknown model: {}", model_name);
  auto path = TRY(resolve_builtin_model_path(app_data_dir, model_name));
  auto prompt = TRY(format_builtin_prompt(model->template_name, system_prompt, user_prompt));
  auto manager = TRY(get_or_create_sidecar_manager());

  SamplingValues s = sanitize_sampling(*model);
  SidecarRequest request{
      .prompt = std::move(prompt),
      .max_tokens = kMaxTokens,
      .context_size = model->context_size,
      .model_path = unicode::make_valid_utf8(path.string()),
      .temperature = s.temperature,
      .top_k = s.top_k,
      .top_p = s.top_p,
      .presence_penalty = s.presence_penalty,
      .frequency_penalty = s.frequency_penalty,
      .repeat_penalty = s.repeat_penalty,
      .penalty_last_n = s.penalty_last_n,
      .stop_tokens = model->stop_tokens,
  };
  std::string line = serialize_sidecar_generate_request(request);
  log::info(kClientTarget, "Sending generation request to sidecar");
  // The program is started (or started again) for this model once the
  // request holds the program's one exchange, so a generation that waited
  // behind another never finds the program that one left behind stopped.
  auto reply = TRY(manager->send_sidecar_request(line, sidecar_timings().request_limit, cancel, path));
  // Only kLine leaves the switch; the code below may therefore rely on a parsed response.
  switch (reply.kind) {
    case SidecarReply::kCancelledWaiting:
      log::info(kClientTarget, "Generation cancelled by user while waiting for the sidecar");
      return Err("Generation cancelled by user");
    case SidecarReply::kCancelledAtStart:
      return Err("Generation cancelled during sidecar startup");
    case SidecarReply::kCancelledInFlight:
      log::warn(kClientTarget, "Generation cancelled by user, shutting down sidecar");
      return Err("Generation cancelled by user");
    case SidecarReply::kLine:
      break;
  }
  // A stop that arrives together with the answer still wins, and the finished text is dropped.
  if (has_token && cancel.stop_requested()) return Err("Generation cancelled");
  // The program's error texts are stored and shown: bounded like any peer's.
  if (auto* failed = std::get_if<Response::Failed>(&reply.response.form))
    return Errf("Sidecar error: {}", net::peer_excerpt(failed->message));
  auto& generated = std::get<Response::Generated>(reply.response.form);
  if (generated.error) return Errf("Generation failed: {}", net::peer_excerpt(*generated.error));
  log::info(kClientTarget, "Generation completed: {} chars", generated.text.size());
  // The text is a reference into the reply, so without the explicit move it would be copied.
  return std::move(generated.text);
}

}  // namespace quorvel::summary_engine
