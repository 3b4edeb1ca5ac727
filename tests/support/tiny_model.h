// Writes a small llama model with random weights as a GGUF file, so tests
// and benchmarks really run the library: a vocabulary of 256 with the
// library's "test" tokenizer (text goes in 5-byte pieces, a token comes out
// as its number in hex), width 64, two layers, four heads; about 400 KB.
//
// A scripted model answers every prompt with the same text instead: its
// blocks add nothing to the token's embedding, and each embedding points
// the output at the next piece of the reply, so whatever the sampling
// settings the library generates the pieces in order, then the end token.
// It has the library's sentencepiece tokenizer (a token a reply piece, any
// other text byte by byte) and a vocabulary of its own size; the special
// tokens below keep their ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::testing {

struct TinyModelOptions {
  uint32_t seed = 7;
  uint32_t context_length = 4096;  // the model's own context size
  // Makes the end-of-generation token the likeliest after any input, so
  // generation ends at once.
  bool ends_at_once = false;
  // When not empty, the reply to every prompt, one token a piece (distinct
  // pieces, at most kTinyMaxScriptedPieces, none found in a prompt); the
  // model ends after the last. The seed and ends_at_once then do nothing.
  std::vector<std::string> scripted_reply{};
};

// Token ids of the model's special tokens, and their texts.
inline constexpr int32_t kTinyBosToken = 0;       // "<s>" (this tokenizer adds no start token)
inline constexpr int32_t kTinyImStartToken = 1;   // "<|im_start|>"
inline constexpr int32_t kTinyEndToken = 2;       // "<|im_end|>", ends generation
inline constexpr uint32_t kTinyVocabSize = 256;
inline constexpr size_t kTinyMaxScriptedPieces = 63;

Status write_tiny_model(const std::filesystem::path& path, const TinyModelOptions& options = {});

}  // namespace quorvel::testing
