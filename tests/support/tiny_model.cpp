#include "support/tiny_model.h"

#include <ggml.h>
#include <gguf.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quorvel::testing {

namespace {

constexpr uint32_t kEmbd = 64;
constexpr uint32_t kHeads = 4;
constexpr uint32_t kLayers = 2;
constexpr uint32_t kFeedForward = 96;
// The dimension that carries a constant in every embedding when the end
// token is to win: it survives the norms and meets a large weight in the
// end token's output row only.
constexpr uint32_t kBiasDim = 0;

struct GgufDeleter {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlDeleter {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

class Writer {
 public:
  Writer(const TinyModelOptions& options) : options_(options), rng_(options.seed) {
    ggml_init_params params{};
    params.mem_size = 8u << 20;
    params.no_alloc = false;
    tensors_.reset(ggml_init(params));
    meta_.reset(gguf_init_empty());
  }

  Status write(const std::filesystem::path& path) {
    if (!tensors_ || !meta_) return Err("could not set up the model writer");
    write_metadata();
    write_tensors();
    if (!gguf_write_to_file(meta_.get(), path.c_str(), false)) return Errf("could not write {}", path.string());
    return Ok();
  }

 private:
  void write_metadata() {
    gguf_context* m = meta_.get();
    gguf_set_val_str(m, "general.architecture", "llama");
    gguf_set_val_str(m, "general.name", "tiny test model");
    gguf_set_val_u32(m, "llama.vocab_size", kTinyVocabSize);
    gguf_set_val_u32(m, "llama.context_length", options_.context_length);
    gguf_set_val_u32(m, "llama.embedding_length", kEmbd);
    gguf_set_val_u32(m, "llama.block_count", kLayers);
    gguf_set_val_u32(m, "llama.feed_forward_length", kFeedForward);
    gguf_set_val_u32(m, "llama.attention.head_count", kHeads);
    gguf_set_val_u32(m, "llama.attention.head_count_kv", kHeads);
    gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(m, "llama.rope.dimension_count", kEmbd / kHeads);

    std::vector<std::string> texts(kTinyVocabSize);
    std::vector<int32_t> types(kTinyVocabSize, 1);  // normal
    for (uint32_t i = 0; i < kTinyVocabSize; ++i) texts[i] = fmt::format("<tok{:02x}>", i);
    texts[kTinyBosToken] = "<s>";
    texts[kTinyImStartToken] = "<|im_start|>";
    for (int32_t special : {kTinyBosToken, kTinyImStartToken}) types[special] = 3;  // control
    if (options_.ends_at_once) {
      texts[kTinyEndToken] = "<|im_end|>";
      types[kTinyEndToken] = 3;
    }
    std::vector<const char*> pointers;
    for (const auto& t : texts) pointers.push_back(t.c_str());
    gguf_set_val_str(m, "tokenizer.ggml.model", "test");
    gguf_set_arr_str(m, "tokenizer.ggml.tokens", pointers.data(), pointers.size());
    gguf_set_arr_data(m, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_u32(m, "tokenizer.ggml.bos_token_id", kTinyBosToken);
    gguf_set_val_bool(m, "tokenizer.ggml.add_bos_token", true);
    if (options_.ends_at_once) gguf_set_val_u32(m, "tokenizer.ggml.eos_token_id", kTinyEndToken);
  }

  ggml_tensor* tensor(const std::string& name, int64_t ne0, int64_t ne1 = 0) {
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(tensors_.get(), GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(tensors_.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    return t;
  }
  float* data(ggml_tensor* t) { return static_cast<float*>(t->data); }

  void random(const std::string& name, int64_t ne0, int64_t ne1, float stdev) {
    ggml_tensor* t = tensor(name, ne0, ne1);
    std::normal_distribution<float> dist(0.0f, stdev);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) data(t)[i] = dist(rng_);
    add(t);
  }
  void ones(const std::string& name, int64_t ne0) {
    ggml_tensor* t = tensor(name, ne0);
    for (int64_t i = 0; i < ne0; ++i) data(t)[i] = 1.0f;
    add(t);
  }
  void add(ggml_tensor* t) { gguf_add_tensor(meta_.get(), t); }

  void write_tensors() {
    ggml_tensor* embd = tensor("token_embd.weight", kEmbd, kTinyVocabSize);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    for (int64_t i = 0; i < ggml_nelements(embd); ++i) data(embd)[i] = dist(rng_);
    if (options_.ends_at_once) {
      for (uint32_t tok = 0; tok < kTinyVocabSize; ++tok) data(embd)[tok * kEmbd + kBiasDim] = 50.0f;
    }
    add(embd);
    ones("output_norm.weight", kEmbd);
    ggml_tensor* out = tensor("output.weight", kEmbd, kTinyVocabSize);
    for (int64_t i = 0; i < ggml_nelements(out); ++i) data(out)[i] = dist(rng_);
    if (options_.ends_at_once) {
      for (uint32_t tok = 0; tok < kTinyVocabSize; ++tok) data(out)[tok * kEmbd + kBiasDim] = 0.0f;
      data(out)[kTinyEndToken * kEmbd + kBiasDim] = 50.0f;
    }
    add(out);
    const float stdev = 0.5f / std::sqrt(static_cast<float>(kEmbd));
    for (uint32_t l = 0; l < kLayers; ++l) {
      const std::string blk = fmt::format("blk.{}.", l);
      ones(blk + "attn_norm.weight", kEmbd);
      random(blk + "attn_q.weight", kEmbd, kEmbd, stdev);
      random(blk + "attn_k.weight", kEmbd, kEmbd, stdev);
      random(blk + "attn_v.weight", kEmbd, kEmbd, stdev);
      random(blk + "attn_output.weight", kEmbd, kEmbd, stdev);
      ones(blk + "ffn_norm.weight", kEmbd);
      random(blk + "ffn_gate.weight", kEmbd, kFeedForward, stdev);
      random(blk + "ffn_down.weight", kFeedForward, kEmbd, stdev);
      random(blk + "ffn_up.weight", kEmbd, kFeedForward, stdev);
    }
  }

  TinyModelOptions options_;
  std::mt19937 rng_;
  std::unique_ptr<ggml_context, GgmlDeleter> tensors_;
  std::unique_ptr<gguf_context, GgufDeleter> meta_;
};

}  // namespace

Status write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options) {
  Writer writer(options);
  return writer.write(path);
}

}  // namespace quorvel::testing
