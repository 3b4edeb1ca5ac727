// The anchor of the model program benchmark: the least program that serves
// the same request and reply lines over the same library. One thread reads
// a line, generates greedily and writes the reply line; no queue, no stop
// strings, no sampler chain. Only greedy requests are served.
//
// Its CPU backends come from the build's folder, named at compile time.
#include <unistd.h>

#include <ggml-backend.h>
#include <llama.h>

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model_program/engine.h"

namespace {

// Appends the newline that ends a reply, then writes until nothing is left, since a pipe may
// accept only part of the bytes: if it takes 4096 of 5000, the next call sends the other 904.
// Answers false when a write fails or takes nothing.
bool write_line(std::string line) {
  line.push_back('\n');
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string error_line(std::string_view message) {
  return R"({"type":"error","message":)" + nlohmann::json(message).dump() + "}";
}

struct Model {
  llama_model* model = nullptr;
  llama_context* context = nullptr;
  const llama_vocab* vocab = nullptr;
  llama_sampler* greedy = nullptr;

  bool load(const std::string& path, uint32_t n_ctx) {
    // Only the first request's path and context size count: once a model is held, later calls keep
    // it and return at once.
    if (model != nullptr) return true;
    model = llama_model_load_from_file(path.c_str(), llama_model_default_params());
    if (model == nullptr) return false;
    llama_context_params cp = llama_context_default_params();
    cp.n_ctx = n_ctx;
    cp.no_perf = true;
    // The same thread count as the program's own, so the library's work is the same.
    cp.n_threads = quorvel::model_program::threads_for_model(llama_model_size(model), cp.n_threads);
    cp.n_threads_batch = cp.n_threads;
    context = llama_init_from_model(model, cp);
    vocab = llama_model_get_vocab(model);
    greedy = llama_sampler_init_greedy();
    return context != nullptr;
  }

  std::string generate(const std::string& prompt_text, int32_t max_tokens) {
    // Each request starts with an empty context. Without this, its tokens would follow the
    // previous request's positions and a series of requests would fill the context.
    llama_memory_clear(llama_get_memory(context), true);
    const auto length = static_cast<int32_t>(prompt_text.size());
    // With no buffer the tokenizer answers the negated number of tokens it needs, so -12 gives a
    // vector of 12, which the second call fills. Both calls must pass the same flags, or the count
    // might not fit.
    std::vector<llama_token> prompt(static_cast<size_t>(-llama_tokenize(vocab, prompt_text.data(), length,
                                                                         nullptr, 0, true, true)));
    llama_tokenize(vocab, prompt_text.data(), length, prompt.data(), static_cast<int32_t>(prompt.size()), true,
                   true);
    if (prompt.empty() || llama_decode(context, llama_batch_get_one(prompt.data(),
                                                                     static_cast<int32_t>(prompt.size()))) != 0)
      return error_line("the prompt failed");
    std::string text;
    char piece[256];
    for (int32_t i = 0; i < max_tokens; ++i) {
      llama_token token = llama_sampler_sample(greedy, context, -1);
      if (llama_vocab_is_eog(vocab, token)) break;
      int32_t n = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, true);
      if (n > 0) text.append(piece, static_cast<size_t>(n));
      // The last token allowed is not decoded, as nothing is sampled after it: with a limit of
      // 448, at most 447 are fed back.
      if (i + 1 < max_tokens && llama_decode(context, llama_batch_get_one(&token, 1)) != 0)
        return error_line("a token failed");
    }
    // A token can hold part of a UTF-8 character, so the limit may cut the text inside one. The
    // replace handler puts a substitute there, where the default would throw.
    return R"({"type":"response","text":)" +
           nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
           R"(,"error":null})";
  }
};

}  // namespace

int main() {
  llama_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
  ggml_backend_load_all_from_path(QUORVEL_BENCH_LLAMA_DIR);
  if (ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) == nullptr) {
    std::fprintf(stderr, "no CPU backend in %s\n", QUORVEL_BENCH_LLAMA_DIR);
    return 1;
  }
  llama_backend_init();
  Model model;
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    // A read may bring several lines or end inside one. Each complete line is erased with its
    // newline after its reply; an unfinished one stays in pending until more arrives.
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1)) {
      // With exceptions off, bad JSON gives a value that is not an object, so its type stays empty
      // and it gets an error line.
      auto message = nlohmann::json::parse(std::string_view(pending).substr(0, nl), nullptr, false);
      const std::string type = message.is_object() ? message.value("type", "") : "";
      std::string reply;
      if (type == "shutdown") return 0;
      if (type == "ping") {
        reply = R"({"type":"pong"})";
      } else if (type != "generate" || !message["model_path"].is_string() || !message["prompt"].is_string()) {
        reply = error_line("not a request this program serves");
      } else if (!model.load(message["model_path"].get<std::string>(),
                             message["context_size"].is_number_unsigned() ? message["context_size"].get<uint32_t>()
                                                                          : 0)) {
        reply = error_line("the model did not load");
      } else {
        // A missing key reads as null here, so the limit becomes INT32_MAX and only an end token
        // or a failed decode stops the generation.
        const auto& limit = message["max_tokens"];
        reply = model.generate(message["prompt"].get<std::string>(),
                               limit.is_number_integer() ? limit.get<int32_t>() : INT32_MAX);
      }
      if (!write_line(std::move(reply))) return 0;
    }
  }
  return 0;
}
