/*
 * Builds a small llama model in memory and saves it as one GGUF file. The Writer's constructor
 * settles the vocabulary size and opens two contexts, one that holds the tensors' data and one
 * that collects the metadata and the list of tensors. write() checks the options, fills in the
 * metadata, then the tensors, and saves; the tensor data is read only at that last step, so both
 * contexts must live until then. A scripted reply selects another tokenizer and hand-set weights,
 * while otherwise the weights are drawn from the seed.
 */
#include "support/tiny_model.h"

#include <ggml.h>
#include <gguf.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

namespace quorvel::testing {

namespace {

// Must stay a multiple of kHeads (64 / 4 gives 16 dimensions a head) and larger than the longest
// scripted reply, which needs one dimension a piece and one more for the end token.
constexpr uint32_t kEmbd = 64;
constexpr uint32_t kHeads = 4;
constexpr uint32_t kLayers = 2;
constexpr uint32_t kFeedForward = 96;
// The dimension that carries a constant in every embedding when the end
// token is to win: it survives the norms and meets a large weight in the
// end token's output row only.
constexpr uint32_t kBiasDim = 0;
// A scripted reply's pieces take the tokens from here on; the weight that
// points each embedding at its successor wins by far over any penalty or
// temperature the sampler applies.
constexpr uint32_t kFirstScriptedToken = 3;
// A one-hot embedding of width 64 has a root mean square of 1/8, so the output norm scales its 1
// to about 8, and the matching token scores about 8 * 50 = 400 against 0 for the others.
constexpr float kScriptedWeight = 50.0f;

// unique_ptr skips the deleter for a null pointer, so a failed init needs no special case here.
struct GgufDeleter {
  void operator()(gguf_context* c) const { gguf_free(c); }
};
struct GgmlDeleter {
  void operator()(ggml_context* c) const { ggml_free(c); }
};

// Good for a single write(): a second one would add tensors under names already registered.
class Writer {
 public:
  // A scripted vocabulary holds three special tokens, the pieces, the unknown token and 256 byte
  // tokens, so a reply of two pieces gives 3 + 2 + 1 + 256 = 262.
  Writer(const TinyModelOptions& options)
      : options_(options),
        rng_(options.seed),
        vocab_size_(scripted() ? kFirstScriptedToken + static_cast<uint32_t>(options.scripted_reply.size()) + 1 + 256
                               : kTinyVocabSize) {
    ggml_init_params params{};
    // With no_alloc off, every tensor's data comes out of this fixed block. The largest scripted
    // vocabulary, 323 tokens, needs under half a megabyte in all; larger dimensions above may need
    // more room here.
    params.mem_size = 8u << 20;
    params.no_alloc = false;
    tensors_.reset(ggml_init(params));
    meta_.reset(gguf_init_empty());
  }

  Status write(const std::filesystem::path& path) {
    // The constructor cannot return a Status, so a context that failed to open is reported here.
    if (!tensors_ || !meta_) return Err("could not set up the model writer");
    const auto& pieces = options_.scripted_reply;
    // Piece k lights dimension k + 1, so the 63rd piece takes dimension 63, the last of kEmbd.
    if (pieces.size() > kTinyMaxScriptedPieces)
      return Errf("a scripted reply has at most {} pieces", kTinyMaxScriptedPieces);
    for (size_t i = 0; i < pieces.size(); ++i) {
      // The search covers only the pieces before i, so a piece never matches itself; for i = 0 the
      // range is empty and find returns its start.
      if (pieces[i].empty() || std::find(pieces.begin(), pieces.begin() + i, pieces[i]) != pieces.begin() + i)
        return Err("the pieces of a scripted reply must be distinct and not empty");
    }
    write_metadata();
    write_tensors();
    // The false asks for the tensor data as well as the metadata.
    if (!gguf_write_to_file(meta_.get(), path.c_str(), false)) return Errf("could not write {}", path.string());
    return Ok();
  }

 private:
  void write_metadata() {
    gguf_context* m = meta_.get();
    gguf_set_val_str(m, "general.architecture", "llama");
    gguf_set_val_str(m, "general.name", "tiny test model");
    gguf_set_val_u32(m, "llama.vocab_size", vocab_size_);
    gguf_set_val_u32(m, "llama.context_length", options_.context_length);
    gguf_set_val_u32(m, "llama.embedding_length", kEmbd);
    gguf_set_val_u32(m, "llama.block_count", kLayers);
    gguf_set_val_u32(m, "llama.feed_forward_length", kFeedForward);
    gguf_set_val_u32(m, "llama.attention.head_count", kHeads);
    // As many key/value heads as heads, which is why attn_k and attn_v below are full kEmbd by
    // kEmbd matrices.
    gguf_set_val_u32(m, "llama.attention.head_count_kv", kHeads);
    gguf_set_val_f32(m, "llama.attention.layer_norm_rms_epsilon", 1e-5f);
    gguf_set_val_u32(m, "llama.rope.dimension_count", kEmbd / kHeads);

    std::vector<std::string> texts(vocab_size_);
    std::vector<int32_t> types(vocab_size_, 1);  // normal
    // Every id first gets a distinct placeholder; the special tokens, pieces and bytes then
    // overwrite theirs.
    for (uint32_t i = 0; i < vocab_size_; ++i) texts[i] = quorvel::format("<tok{:02x}>", i);
    texts[kTinyBosToken] = "<s>";
    texts[kTinyImStartToken] = "<|im_start|>";
    for (int32_t special : {kTinyBosToken, kTinyImStartToken}) types[special] = 3;  // control
    // Otherwise id 2 stays an ordinary token with its placeholder text, and no end token id is
    // written below.
    if (ends()) {
      texts[kTinyEndToken] = "<|im_end|>";
      types[kTinyEndToken] = 3;
    }
    // The "test" tokenizer writes any token as its number: a scripted reply
    // needs the library's sentencepiece one, which writes a piece as its text
    // and takes any other text byte by byte.
    const uint32_t n = static_cast<uint32_t>(options_.scripted_reply.size());
    // For two pieces at ids 3 and 4 the unknown token is 5 and the bytes run from 6 to 261.
    // Without a script the value goes unused.
    const uint32_t unknown = kFirstScriptedToken + n;
    if (scripted()) {
      for (uint32_t i = 0; i < n; ++i) texts[kFirstScriptedToken + i] = options_.scripted_reply[i];
      texts[unknown] = "<unk>";
      types[unknown] = 2;
      for (uint32_t b = 0; b < 256; ++b) {
        // The sentencepiece tokenizer looks up a byte without a token of its own by this exact
        // spelling, such as <0x0A>.
        texts[unknown + 1 + b] = quorvel::format("<0x{:02X}>", b);
        types[unknown + 1 + b] = 6;  // byte
      }
    }
    // These point into texts, which must not change until the array has been set.
    std::vector<const char*> pointers;
    for (const auto& t : texts) pointers.push_back(t.c_str());
    gguf_set_val_str(m, "tokenizer.ggml.model", scripted() ? "llama" : "test");
    if (scripted()) {
      gguf_set_val_u32(m, "tokenizer.ggml.unknown_token_id", unknown);
      // Left on, this would put a space in front of the text before it is split into tokens.
      gguf_set_val_bool(m, "tokenizer.ggml.add_space_prefix", false);
    }
    gguf_set_arr_str(m, "tokenizer.ggml.tokens", pointers.data(), pointers.size());
    gguf_set_arr_data(m, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
    gguf_set_val_u32(m, "tokenizer.ggml.bos_token_id", kTinyBosToken);
    gguf_set_val_bool(m, "tokenizer.ggml.add_bos_token", true);
    if (ends()) gguf_set_val_u32(m, "tokenizer.ggml.eos_token_id", kTinyEndToken);
  }

  bool scripted() const { return !options_.scripted_reply.empty(); }
  bool ends() const { return options_.ends_at_once || scripted(); }

  // ne0 is the contiguous dimension, so row r starts at element r * ne0. An ne1 of 0 asks for a
  // vector.
  ggml_tensor* tensor(const std::string& name, int64_t ne0, int64_t ne1 = 0) {
    ggml_tensor* t = ne1 == 0 ? ggml_new_tensor_1d(tensors_.get(), GGML_TYPE_F32, ne0)
                              : ggml_new_tensor_2d(tensors_.get(), GGML_TYPE_F32, ne0, ne1);
    ggml_set_name(t, name.c_str());
    return t;
  }
  float* data(ggml_tensor* t) { return static_cast<float*>(t->data); }

  // All draws come from the one generator, so a seed fixes the whole file, and adding or
  // reordering calls changes the weights of every later tensor.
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
    if (scripted()) return write_scripted_tensors();
    ggml_tensor* embd = tensor("token_embd.weight", kEmbd, kTinyVocabSize);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    for (int64_t i = 0; i < ggml_nelements(embd); ++i) data(embd)[i] = dist(rng_);
    if (options_.ends_at_once) {
      // Against random values of deviation 0.5, a 50 in one of 64 dimensions leaves a
      // root-mean-square norm at about 8, whatever the token is.
      for (uint32_t tok = 0; tok < kTinyVocabSize; ++tok) data(embd)[tok * kEmbd + kBiasDim] = 50.0f;
    }
    add(embd);
    ones("output_norm.weight", kEmbd);
    ggml_tensor* out = tensor("output.weight", kEmbd, kTinyVocabSize);
    for (int64_t i = 0; i < ggml_nelements(out); ++i) data(out)[i] = dist(rng_);
    if (options_.ends_at_once) {
      // Clearing the dimension in every row first leaves the end token alone in reading it. These
      // writes must follow the random fill, which would overwrite them.
      for (uint32_t tok = 0; tok < kTinyVocabSize; ++tok) data(out)[tok * kEmbd + kBiasDim] = 0.0f;
      data(out)[kTinyEndToken * kEmbd + kBiasDim] = 50.0f;
    }
    add(out);
    // 0.5 / 8 = 0.0625: a sum of 64 products with inputs of unit size then has a deviation of
    // about 0.5.
    const float stdev = 0.5f / std::sqrt(static_cast<float>(kEmbd));
    for (uint32_t l = 0; l < kLayers; ++l) {
      const std::string blk = quorvel::format("blk.{}.", l);
      ones(blk + "attn_norm.weight", kEmbd);
      random(blk + "attn_q.weight", kEmbd, kEmbd, stdev);
      random(blk + "attn_k.weight", kEmbd, kEmbd, stdev);
      random(blk + "attn_v.weight", kEmbd, kEmbd, stdev);
      random(blk + "attn_output.weight", kEmbd, kEmbd, stdev);
      ones(blk + "ffn_norm.weight", kEmbd);
      // ne0 is the input width and ne1 the output width: gate and up go from 64 to 96, down goes
      // back to 64.
      random(blk + "ffn_gate.weight", kEmbd, kFeedForward, stdev);
      random(blk + "ffn_down.weight", kFeedForward, kEmbd, stdev);
      random(blk + "ffn_up.weight", kEmbd, kFeedForward, stdev);
    }
  }

  // Every block's weights are zero, so the last hidden state is the current
  // token's embedding: one-hot, at dimension k + 1 for the reply's piece k
  // and at dimension 0 for any other token. The output row of piece k reads
  // dimension k and the end token's reads the one after the last piece.
  void write_scripted_tensors() {
    const auto n = static_cast<uint32_t>(options_.scripted_reply.size());
    ggml_tensor* embd = tensor("token_embd.weight", kEmbd, vocab_size_);
    ggml_set_zero(embd);
    for (uint32_t tok = 0; tok < vocab_size_; ++tok) {
      const uint32_t piece = tok - kFirstScriptedToken;
      // For ids 0 to 2 the subtraction wraps round, hence the explicit test on tok. With two
      // pieces, token 3 sets dimension 1, token 4 sets dimension 2 and the rest set dimension 0.
      data(embd)[tok * kEmbd + (tok >= kFirstScriptedToken && piece < n ? piece + 1 : 0)] = 1.0f;
    }
    add(embd);
    ones("output_norm.weight", kEmbd);
    ggml_tensor* out = tensor("output.weight", kEmbd, vocab_size_);
    ggml_set_zero(out);
    // With two pieces, a prompt's last token lights dimension 0 and picks token 3, whose dimension
    // 1 picks token 4, whose dimension 2 picks the end token.
    for (uint32_t k = 0; k < n; ++k) data(out)[(kFirstScriptedToken + k) * kEmbd + k] = kScriptedWeight;
    data(out)[kTinyEndToken * kEmbd + n] = kScriptedWeight;
    add(out);
    for (uint32_t l = 0; l < kLayers; ++l) {
      const std::string blk = quorvel::format("blk.{}.", l);
      ones(blk + "attn_norm.weight", kEmbd);
      ones(blk + "ffn_norm.weight", kEmbd);
      // The first entry names std::tuple to fix the element type for the rest. The tensors are all
      // zero but still written, since the library's loader expects them in each block.
      for (auto [name, ne0, ne1] : {std::tuple{"attn_q", kEmbd, kEmbd}, {"attn_k", kEmbd, kEmbd},
                                    {"attn_v", kEmbd, kEmbd}, {"attn_output", kEmbd, kEmbd},
                                    {"ffn_gate", kEmbd, kFeedForward}, {"ffn_down", kFeedForward, kEmbd},
                                    {"ffn_up", kEmbd, kFeedForward}}) {
        ggml_tensor* t = tensor(blk + name + ".weight", ne0, ne1);
        ggml_set_zero(t);
        add(t);
      }
    }
  }

  // Declared first because scripted(), called while vocab_size_ is initialised, reads it.
  TinyModelOptions options_;
  std::mt19937 rng_;
  uint32_t vocab_size_;
  std::unique_ptr<ggml_context, GgmlDeleter> tensors_;
  // Refers to data held by tensors_, so it is declared after it and freed before it.
  std::unique_ptr<gguf_context, GgufDeleter> meta_;
};

}  // namespace

Status write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options) {
  Writer writer(options);
  return writer.write(path);
}

}  // namespace quorvel::testing
