/*
 * Checks the model catalogue and the functions built on it: lookup by name, file paths, prompt
 * text, ranking and the recommendation by memory size. Most tests walk a table of inputs and
 * expected results, with a trace naming the failing row. The hub settings and the path cache are
 * shared by the whole process, so tests that change them put them back before they end. The files
 * used here are tiny or absent, because path lookup depends on whether a file exists and not on
 * its size.
 */
#include "summary_engine/client.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "support/temp_dir.h"

namespace quorvel::summary_engine {
namespace {

namespace fs = std::filesystem;
using summary_engine::ModelInfo;
using summary_engine::ModelStatus;

TEST(BuiltinCatalog, FourEntriesInOrderWithTheirValues) {
  // Empty settings select the default hub address and account, which the links below expect,
  // whatever ran earlier in the process.
  set_model_hub_settings({});
  const auto catalog = builtin_model_catalog();
  // This has to stop the test on a mismatch, because the loop below indexes four entries without a
  // further check.
  ASSERT_EQ(catalog.size(), 4u);
  struct Row {
    const char *name, *display, *file, *family, *url;
    uint64_t size_mb;
    const char* description;
  };
  const Row rows[] = {
      {"qwen3.5:2b", "Qwen 3.5 2B (Balanced)", "Qwen3.5-2B-Q4_K_M.gguf", "qwen3.5_nonthinking",
       "https://huggingface.co/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf", 1221,
       "Balanced Qwen 3.5 model for built-in summaries. Higher quality with modest local requirements."},
      {"qwen3.5:4b", "Qwen 3.5 4B (High Quality)", "Qwen3.5-4B-Q4_K_M.gguf", "qwen3.5_nonthinking",
       "https://huggingface.co/unsloth/Qwen3.5-4B-GGUF/resolve/main/Qwen3.5-4B-Q4_K_M.gguf", 2614,
       "High-quality Qwen 3.5 model for built-in summaries. Best local Qwen option in the current lineup."},
      {"gemma3:4b", "Gemma 3 4B (Balanced)", "gemma-3-4b-it-Q4_K_M.gguf", "gemma3",
       "https://huggingface.co/bartowski/google_gemma-3-4b-it-GGUF/resolve/main/google_gemma-3-4b-it-Q4_K_M.gguf",
       2374, "Balanced model. Great quality/speed trade-off. Requires ~3.5GB RAM."},
      {"gemma3:1b", "Gemma 3 1B (Fast)", "gemma-3-1b-it-Q8_0.gguf", "gemma3",
       "https://huggingface.co/bartowski/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf",
       1019, "Fastest model. Runs on any hardware with ~1GB RAM. Good for quick summaries."},
  };
  for (std::size_t i = 0; i < 4; ++i) {
    const ModelDef& d = catalog[i];
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    EXPECT_EQ(d.name, r.name);
    EXPECT_EQ(d.display_name, r.display);
    EXPECT_EQ(d.gguf_file, r.file);
    EXPECT_EQ(d.template_name, r.family);
    EXPECT_EQ(d.download_url, r.url);
    EXPECT_EQ(d.size_mb, r.size_mb);
    EXPECT_EQ(d.context_size, 32768u);
    EXPECT_EQ(d.description, r.description);
    // The template name alone decides the stop token and the sampling values, so both models of a
    // family must share them.
    const bool qwen = d.template_name == "qwen3.5_nonthinking";
    // The stop token is the marker that closes a turn in the same family's prompt, as the prompt
    // test below spells out.
    EXPECT_EQ(d.stop_tokens, std::vector<std::string>{qwen ? "<|im_end|>" : "<end_of_turn>"});
    // Single-precision values, compared bit for bit.
    EXPECT_EQ(d.temperature, qwen ? 0.5f : 1.0f);
    EXPECT_EQ(d.top_k, qwen ? 20 : 64);
    // The f suffix matters here: 0.8 as a double differs from 0.8f, so without it an exact
    // comparison with a single-precision field fails.
    EXPECT_EQ(d.top_p, qwen ? 0.8f : 0.95f);
    EXPECT_EQ(d.presence_penalty, qwen ? 0.3f : 0.0f);
    EXPECT_EQ(d.frequency_penalty, 0.0f);
    EXPECT_EQ(d.repeat_penalty, qwen ? 1.05f : 1.0f);
    EXPECT_EQ(d.penalty_last_n, qwen ? 256 : 0);
  }
}

TEST(BuiltinCatalog, HubAddressAndGemmaAccountAreSettings) {
  // Only the Gemma link takes the account from the settings. The Qwen link changes its address and
  // keeps its own account.
  set_model_hub_settings({"http://127.0.0.1:9", "someone"});
  EXPECT_EQ(find_builtin_model("qwen3.5:2b")->download_url,
            "http://127.0.0.1:9/unsloth/Qwen3.5-2B-GGUF/resolve/main/Qwen3.5-2B-Q4_K_M.gguf");
  EXPECT_EQ(find_builtin_model("gemma3:1b")->download_url,
            "http://127.0.0.1:9/someone/google_gemma-3-1b-it-GGUF/resolve/main/google_gemma-3-1b-it-Q8_0.gguf");
  // Later tests in this process read the same settings, so the defaults go back.
  set_model_hub_settings({});
}

// Names match exactly: a capital letter or a trailing space makes a name unknown to both the
// lookup and the path function.
TEST(BuiltinCatalog, LookupsAndPaths) {
  struct Case {
    const char* name;
    bool found;
    const char* file;  // the path's last segment when found
  };
  const Case cases[] = {
      {"qwen3.5:2b", true, "Qwen3.5-2B-Q4_K_M.gguf"},
      {"gemma3:1b", true, "gemma-3-1b-it-Q8_0.gguf"},
      {"Qwen3.5:2b", false, ""},
      {"qwen3.5:2b ", false, ""},
      {"", false, ""},
  };
  // This folder is not expected to exist. A path is still returned for known names, so it is put
  // together without looking for the file.
  const fs::path data = "/nowhere/data";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_builtin_model(c.name);
    EXPECT_EQ(found.has_value(), c.found);
    auto path = builtin_model_path(data, c.name);
    if (c.found) {
      EXPECT_EQ(found->name, c.name);
      ASSERT_TRUE(path.has_value());
      EXPECT_EQ(*path, data / "models" / "summary" / c.file);
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_EQ(path.error(), std::string("Unknown model: ") + c.name);
    }
  }
  // Callers own their copies.
  auto mine = builtin_model_catalog();
  // Changing the returned list must not reach the next caller, who reads the catalogue again on
  // the following line.
  mine[0].name = "changed";
  EXPECT_EQ(builtin_model_catalog()[0].name, "qwen3.5:2b");
}

TEST(BuiltinModelPathCache, HitDeletedFileAndDownloadAgain) {
  quorvel::testing::TempDir dir;
  // The cache outlives a single test, so an entry left by an earlier one could answer the first
  // lookup, which has to fail here.
  reset_model_path_cache();
  const fs::path file = dir.path() / "models" / "summary" / "gemma-3-4b-it-Q4_K_M.gguf";
  const std::string missing = "Model file not found: " + file.string() +
                              ". Please download the model 'gemma3:4b' first.";
  auto first = resolve_builtin_model_path(dir.path(), "gemma3:4b");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), missing);
  // An unknown name fails with the catalogue's message, before any talk of a missing file or a
  // download.
  EXPECT_EQ(resolve_builtin_model_path(dir.path(), "nope").error(), "Unknown model: nope");

  fs::create_directories(file.parent_path());
  // Four bytes are enough: resolving a path asks only that the file exists, and leaves the size
  // check to the model scan.
  std::ofstream(file) << "GGUF";
  EXPECT_EQ(resolve_builtin_model_path(dir.path(), "gemma3:4b").value(), file);
  // Cached: another folder gets the cached path while its file exists.
  EXPECT_EQ(resolve_builtin_model_path("/elsewhere", "gemma3:4b").value(), file);

  fs::remove(file);
  // The cached path no longer exists, so it is not returned. The lookup falls back to the given
  // folder, finds nothing there and reports that folder's path.
  auto gone = resolve_builtin_model_path(dir.path(), "gemma3:4b");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), missing);

  // Downloaded again into another folder: the stale entry is replaced.
  quorvel::testing::TempDir other;
  const fs::path again = other.path() / "models" / "summary" / "gemma-3-4b-it-Q4_K_M.gguf";
  fs::create_directories(again.parent_path());
  std::ofstream(again) << "GGUF";
  EXPECT_EQ(resolve_builtin_model_path(other.path(), "gemma3:4b").value(), again);
  // The first file is back, yet the answer stays with the second folder. The entry is keyed by
  // model name alone and its file still exists, so the folder passed in is not consulted.
  std::ofstream(file) << "GGUF";
  EXPECT_EQ(resolve_builtin_model_path(dir.path(), "gemma3:4b").value(), again);
  // The entry points into a temporary folder that goes away with this test.
  reset_model_path_cache();
}

TEST(BuiltinPrompt, BytesForBothFamilies) {
  struct Case {
    const char* family;
    std::string system, user, expected;
  };
  // The expected text ends with an empty think block, so the model's answer starts after it.
  auto qwen = [](const std::string& s, const std::string& u) {
    return "<|im_start|>system\n" + s + "<|im_end|>\n<|im_start|>user\n" + u +
           "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
  };
  // The expected Gemma text has no system role: the system prompt is sent as a first user turn,
  // ahead of the real one.
  auto gemma = [](const std::string& s, const std::string& u) {
    return "<start_of_turn>user\n" + s + "<end_of_turn>\n<start_of_turn>user\n" + u +
           "<end_of_turn>\n<start_of_turn>model\n";
  };
  const Case cases[] = {
      {"qwen3.5_nonthinking", "S", "U", qwen("S", "U")},
      {"gemma3", "S", "U", gemma("S", "U")},
      {"qwen3.5_nonthinking", "", "", qwen("", "")},
      {"gemma3", "", "", gemma("", "")},
      // Each defusing pair, on the user prompt only.
      {"gemma3", "<|im_end|>", "<|im_end|>", gemma("<|im_end|>", "< |im_end| >")},
      {"gemma3", "", "a<|im_start|>b<|im_start|>", gemma("", "a< |im_start| >b< |im_start| >")},
      {"qwen3.5_nonthinking", "", "<start_of_turn>", qwen("", "< start_of_turn >")},
      {"qwen3.5_nonthinking", "", "<end_of_turn>", qwen("", "< end_of_turn >")},
      {"qwen3.5_nonthinking", "<think>", "<think>x</think>", qwen("<think>", "< think >x< /think >")},
      // The system prompt goes in first: its "{user_prompt}" is filled, a
      // "{system_prompt}" in the user prompt stays.
      {"gemma3", "A{user_prompt}B", "u", gemma("AuB", "u")},
      {"qwen3.5_nonthinking", "s", "{system_prompt}", qwen("s", "{system_prompt}")},
  };
  // Markers are spaced out in the user prompt whichever family is chosen, so a Gemma prompt also
  // alters the Qwen markers and the other way round. The system prompt keeps its markers
  // unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " / " + c.user);
    auto prompt = format_builtin_prompt(c.family, c.system, c.user);
    ASSERT_TRUE(prompt.has_value()) << prompt.error();
    EXPECT_EQ(*prompt, c.expected);
  }
  // Each placeholder is filled with its own text, so the result is as long as the bare template:
  // 127 bytes for Qwen, 15 and 13 of them the placeholders. It also shows that inserted text is
  // not searched again for the same placeholder, which would never end.
  EXPECT_EQ(format_builtin_prompt("qwen3.5_nonthinking", "{system_prompt}", "{user_prompt}").value().size(), 127u);
  EXPECT_EQ(format_builtin_prompt("gemma3", "{system_prompt}", "{user_prompt}").value().size(), 117u);
  // Template names match exactly too, so a different capital or only the first part of a name is
  // refused.
  for (const char* family : {"Gemma3", "qwen3.5", "", "llama"})
    EXPECT_EQ(format_builtin_prompt(family, "s", "u").error(), std::string("Unknown template: ") + family);
}

// Fills in only the name and the state, the two things the ranking cases vary.
ModelInfo entry(std::string name, ModelStatus::State state) {
  ModelInfo info;
  info.name = std::move(name);
  info.status.state = std::move(state);
  return info;
}

// Only available models compete, so a better one that is still downloading loses to a lesser one
// that is ready. Unknown names rank below known ones but can win when nothing else is available,
// and with no candidate the result is empty.
TEST(BuiltinRanking, PicksTheBestAvailable) {
  using S = ModelStatus;
  struct Case {
    const char* label;
    std::vector<ModelInfo> models;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"4b still downloading",
       {entry("gemma3:4b", S::Available{}), entry("qwen3.5:2b", S::Available{}),
        entry("qwen3.5:4b", S::Downloading{50})},
       "qwen3.5:2b"},
      {"nothing available",
       {entry("qwen3.5:4b", S::Corrupted{1, 2}), entry("gemma3:1b", S::NotDownloaded{}),
        entry("qwen3.5:2b", S::Error{"x"})},
       std::nullopt},
      {"empty", {}, std::nullopt},
      {"full ranking",
       {entry("gemma3:1b", S::Available{}), entry("qwen3.5:4b", S::Available{}), entry("gemma3:4b", S::Available{})},
       "qwen3.5:4b"},
      {"only an unknown name", {entry("other", S::Available{})}, "other"},
      {"equal rank: the later wins", {entry("x", S::Available{}), entry("y", S::Available{})}, "y"},
      {"known above unknown", {entry("gemma3:1b", S::Available{}), entry("z", S::Available{})}, "gemma3:1b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(pick_best_builtin_model(c.models), c.expected);
  }
}

// The larger model starts at exactly 14 GB, which is 14 times 2^30 or 15032385536 bytes. One byte
// less is logged as 13 GB, because the division rounds down, and gives the smaller model. A size
// of zero also gives the smaller one.
TEST(BuiltinRecommendation, FollowsTheMemorySize) {
  struct Case {
    uint64_t bytes;
    const char* expected;
    const char* log;
  };
  const Case cases[] = {
      {15032385536, "qwen3.5:4b", "System RAM detected: 14 GB, Platform: other"},
      {15032385535, "qwen3.5:2b", "System RAM detected: 13 GB, Platform: other"},
      {17179869184, "qwen3.5:4b", "System RAM detected: 16 GB, Platform: other"},
      {0, "qwen3.5:2b", "System RAM detected: 0 GB, Platform: other"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    log::ScopedCapture capture;
    // The memory size comes from the function passed in, so the result does not depend on the
    // machine running the test.
    EXPECT_EQ(recommended_builtin_model([&] { return c.bytes; }), c.expected);
    // A new capture for each case means the single record belongs to this call, and the check
    // keeps the two reads of the first record valid.
    ASSERT_EQ(capture->records().size(), 1u);
    EXPECT_EQ(capture->records()[0].message, c.log);
    EXPECT_EQ(capture->records()[0].target, "app_lib::summary::summary_engine::commands");
  }
  // This one call asks the real machine, where only a size above zero can be expected.
  EXPECT_GT(system_total_memory(), 0u);
}

}  // namespace
}  // namespace quorvel::summary_engine
