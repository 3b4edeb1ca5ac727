/*
 * Runs text generation on llama.cpp, holding one model and one context between requests.
 * Engine::generate makes the model ready, then the context, evaluates the prompt in batches, and
 * then samples and evaluates one token at a time until an end token, a stop text, a limit or the
 * stop flag ends it. The flag is shared with llama.cpp's callbacks, so it also interrupts loading
 * and evaluation. Repeated requests with the same path and context size reuse what is loaded.
 */
#include "model_program/engine.h"

#include <llama.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "model_program/generation_text.h"

namespace quorvel::model_program {

namespace {

using summary_engine::Response;
using summary_engine::SidecarRequest;

Response failed(std::string message) { return Response{Response::Failed{std::move(message)}}; }

// `data` must point to the engine's stop flag. llama.cpp's abort callback ends the work on true,
// whereas its progress callback continues on true, hence the negation in keep_loading.
bool abort_requested(void* data) { return static_cast<const std::atomic<bool>*>(data)->load(); }
// Loading a large model takes a while; a stop ends it too.
bool keep_loading(float, void* data) { return !abort_requested(data); }

// Freeing the chain also frees the samplers added to it, so those are never freed separately.
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// Penalties over the recent tokens, then top-k, top-p and the temperature;
// a temperature of 0 (or below) picks the likeliest token.
SamplerPtr make_sampler(const SidecarRequest& r, const llama_vocab* vocab) {
  SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  const int32_t last_n = r.penalty_last_n.value_or(SamplingDefaults::kPenaltyLastN);
  const float repeat = r.repeat_penalty.value_or(SamplingDefaults::kRepeatPenalty);
  const float frequency = r.frequency_penalty.value_or(SamplingDefaults::kFrequencyPenalty);
  const float presence = r.presence_penalty.value_or(SamplingDefaults::kPresencePenalty);
  // Penalties that change nothing are left out: they cost a pass over the
  // whole vocabulary at every token.
  if (last_n != 0 && (repeat != 1.0f || frequency != 0.0f || presence != 0.0f)) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), last_n, repeat,
                                                                      frequency, presence));
  }
  const float temperature = r.temperature.value_or(SamplingDefaults::kTemperature);
  // A chain must end in a sampler that selects a token. Here that is the greedy one, and top-k,
  // top-p and the random draw are not needed.
  if (temperature <= 0.0f) {
    llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    return chain;
  }
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_k(r.top_k.value_or(SamplingDefaults::kTopK)));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(r.top_p.value_or(SamplingDefaults::kTopP), 1));
  llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
  // Draws the token from what the filters left. With LLAMA_DEFAULT_SEED llama.cpp picks a random
  // seed, so equal requests can give different texts.
  llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
  return chain;
}

// Tokenizes in two calls. Without a buffer llama_tokenize returns the needed count negated, so -12
// makes n 12; the second call must then fill exactly n tokens. An empty result is not an error
// here; generate refuses it.
Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& text) {
  if (text.size() > static_cast<size_t>(INT32_MAX)) return Err("the prompt is too long to tokenize");
  const auto length = static_cast<int32_t>(text.size());
  // Special tokens in the text are the model's own markers; the start token
  // is added when the vocabulary asks for one.
  int32_t n = -llama_tokenize(vocab, text.data(), length, nullptr, 0, true, true);
  if (n < 0) n = 0;
  std::vector<llama_token> tokens(static_cast<size_t>(n));
  if (n > 0 && llama_tokenize(vocab, text.data(), length, tokens.data(), n, true, true) != n) {
    return Err("the prompt could not be tokenized");
  }
  return tokens;
}

// Appends the token's bytes. If 256 are too few, llama.cpp returns the needed size negated: -300
// leads to a second call with a 300-byte buffer. A piece can end inside a UTF-8 character, so
// `out` is not necessarily valid text between calls.
void append_piece(const llama_vocab* vocab, llama_token token, std::string& out) {
  char small[256];
  int32_t n = llama_token_to_piece(vocab, token, small, sizeof small, 0, true);
  if (n >= 0) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  std::string big(static_cast<size_t>(-n), '\0');
  n = llama_token_to_piece(vocab, token, big.data(), -n, 0, true);
  if (n > 0) out.append(big.data(), static_cast<size_t>(n));
}

}  // namespace

// Keeps a reference, so the flag must outlive the engine.
Engine::Engine(const std::atomic<bool>& stop) : stop_(stop) {}

Engine::~Engine() {
  // The context uses the model and has to go first.
  drop_context();
  if (model_ != nullptr) llama_model_free(model_);
}

void Engine::drop_context() {
  if (context_ != nullptr) llama_free(context_);
  // The null marks the context as gone, so a later call does not free it twice.
  context_ = nullptr;
}

Status Engine::use_model(const std::string& path) {
  // Only the path is compared; a file replaced under the same path is not loaded again.
  if (model_ != nullptr && path == model_path_) return Ok();
  // The old model goes before the new one is loaded, so the two never occupy memory together. If
  // the load then fails, no model is left and the next call starts afresh.
  drop_context();
  if (model_ != nullptr) llama_model_free(model_);
  model_ = nullptr;
  model_path_.clear();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) {
    return Errf("Failed to load model {}: no such file", path);
  }
  llama_model_params params = llama_model_default_params();
  params.progress_callback = keep_loading;
  params.progress_callback_user_data = const_cast<std::atomic<bool>*>(&stop_);
  model_ = llama_model_load_from_file(path.c_str(), params);
  if (model_ == nullptr) return Errf("Failed to load model {}: not a model this program can read", path);
  model_path_ = path;
  return Ok();
}

Status Engine::use_context(uint32_t n_ctx) {
  // Compares with the size that was asked for, not the size obtained: a request of 0 takes the
  // model's own size, so comparing with the actual one would rebuild the context every time.
  if (context_ != nullptr && n_ctx == context_request_) {
    // Without this the previous request's tokens would still stand before the new prompt.
    llama_memory_clear(llama_get_memory(context_), true);
    return Ok();
  }
  drop_context();
  llama_context_params params = llama_context_default_params();
  params.n_ctx = n_ctx;
  params.no_perf = true;
  params.n_threads = threads_for_model(llama_model_size(model_), params.n_threads);
  params.n_threads_batch = params.n_threads;
  params.abort_callback = abort_requested;
  params.abort_callback_data = const_cast<std::atomic<bool>*>(&stop_);
  context_ = llama_init_from_model(model_, params);
  if (context_ == nullptr) return Errf("Failed to create a context of {} tokens", n_ctx);
  context_request_ = n_ctx;
  return Ok();
}

// Failures before the first sampled token answer Failed. After that the answer is Generated, with
// the text so far and, if an evaluation broke, its error.
Response Engine::generate(const SidecarRequest& request) {
  if (!request.model_path) return failed("No model_path in the request");
  // The model comes first, as use_context creates its context from model_.
  if (auto loaded = use_model(*request.model_path); !loaded) return failed(loaded.error());
  if (auto ready = use_context(request.context_size.value_or(0)); !ready) return failed(ready.error());

  const llama_vocab* vocab = llama_model_get_vocab(model_);
  auto prompt = tokenize(vocab, request.prompt);
  if (!prompt) return failed(prompt.error());
  const uint32_t n_ctx = llama_n_ctx(context_);
  if (prompt->empty()) return failed("The prompt is empty");
  // A prompt that fills the context exactly is refused too, as no place would remain for a
  // generated token.
  if (prompt->size() >= n_ctx) {
    return failed(quorvel::format("The prompt is too long: {} tokens, the context holds {}", prompt->size(), n_ctx));
  }

  // The prompt goes in pieces no larger than one batch.
  const size_t n_batch = llama_n_batch(context_);
  // With a batch of 512, a prompt of 1200 tokens goes in as 512, 512 and 176. Positions continue
  // from what the context already holds.
  for (size_t at = 0; at < prompt->size(); at += n_batch) {
    if (stop_) return failed("Stopped");
    const auto count = static_cast<int32_t>(std::min(n_batch, prompt->size() - at));
    int32_t status = llama_decode(context_, llama_batch_get_one(prompt->data() + at, count));
    if (status != 0) return failed(quorvel::format("Failed to evaluate the prompt (status {})", status));
  }

  SamplerPtr sampler = make_sampler(request, vocab);
  const std::vector<std::string> no_stops;
  const std::vector<std::string>& stops = request.stop_tokens ? *request.stop_tokens : no_stops;
  // A negative limit means none, as a null one.
  const int64_t limit = request.max_tokens && *request.max_tokens >= 0 ? *request.max_tokens : INT64_MAX;
  size_t n_past = prompt->size();
  std::string raw;
  for (int64_t generated = 0; generated < limit;) {
    if (stop_) break;
    // Index -1 reads the logits of the last evaluated token, so each round depends on the decode
    // before it.
    llama_token token = llama_sampler_sample(sampler.get(), context_, -1);
    if (llama_vocab_is_eog(vocab, token)) break;
    const size_t before = raw.size();
    append_piece(vocab, token, raw);
    ++generated;
    // The search gets the whole text because a stop text can spread over several tokens. The cut
    // drops everything from the found offset on.
    if (auto at = find_stop(raw, before, stops)) {
      raw.resize(*at);
      break;
    }
    // Leaves before evaluating a token whose successor will not be sampled. With 4095 prompt
    // tokens in a context of 4096, the first new token is evaluated and fills it; the second is
    // kept in the text but not evaluated.
    if (generated >= limit || n_past >= n_ctx) break;
    int32_t status = llama_decode(context_, llama_batch_get_one(&token, 1));
    if (status != 0) {
      // The abort callback makes the decode fail as well, so a requested stop ends normally and
      // keeps its text without an error.
      if (stop_) break;
      return Response{Response::Generated{
          finish_utf8(raw),
          quorvel::format("Failed to evaluate token {} (status {})", generated, status)}};
    }
    ++n_past;
  }
  return Response{Response::Generated{finish_utf8(raw), std::nullopt}};
}

}  // namespace quorvel::model_program
