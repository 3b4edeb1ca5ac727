// The built-in model commands through the real program, with model files
// placed in its models folder before it starts.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "summary_engine/model_files.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;
using quorvel::testing::sparse_file;

// Two of the four catalogue models get a file, so one run covers three states. The 1221 MB file
// matches its catalogue size and is available, the 500 MB one is too small for a 1019 MB model and
// is corrupted, and the two models without a file are not downloaded.
TEST(BuiltinModelsE2E, CommandsAnswerFromTheModelsFolder) {
  const fs::path home = quorvel::framework::testing::fresh_dir("builtin-models");
  const fs::path folder = home / "data" / "ai.vindrel.quorvel" / "models" / "summary";
  sparse_file(folder / "Qwen3.5-2B-Q4_K_M.gguf", 1221ull << 20);
  sparse_file(folder / "gemma-3-1b-it-Q8_0.gguf", 500ull << 20);
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc());

  auto [status, list] = program.call("builtin_ai_list_models");
  ASSERT_EQ(status, 200) << list;
  const std::string f = folder.string();
  // The raw strings use the delimiter j because the text itself contains a parenthesis followed by
  // a quote, as in (Balanced)", which would end a plain raw string. The expected minimum of 917 is
  // nine tenths of 1019, rounded down.
  const std::string objects[] = {
      R"j({"name":"qwen3.5:2b","display_name":"Qwen 3.5 2B (Balanced)","status":{"type":"available"},"path":")j" + f +
          R"j(/Qwen3.5-2B-Q4_K_M.gguf","size_mb":1221,"context_size":32768,"description":"Balanced Qwen 3.5 model )j"
          R"j(for built-in summaries. Higher quality with modest local requirements.","gguf_file":"Qwen3.5-2B-Q4_K_M.gguf"})j",
      R"j({"name":"qwen3.5:4b","display_name":"Qwen 3.5 4B (High Quality)","status":{"type":"not_downloaded"},"path":")j" +
          f +
          R"j(/Qwen3.5-4B-Q4_K_M.gguf","size_mb":2614,"context_size":32768,"description":"High-quality Qwen 3.5 )j"
          R"j(model for built-in summaries. Best local Qwen option in the current lineup.","gguf_file":"Qwen3.5-4B-Q4_K_M.gguf"})j",
      R"j({"name":"gemma3:4b","display_name":"Gemma 3 4B (Balanced)","status":{"type":"not_downloaded"},"path":")j" + f +
          R"j(/gemma-3-4b-it-Q4_K_M.gguf","size_mb":2374,"context_size":32768,"description":"Balanced model. Great )j"
          R"j(quality/speed trade-off. Requires ~3.5GB RAM.","gguf_file":"gemma-3-4b-it-Q4_K_M.gguf"})j",
      R"j({"name":"gemma3:1b","display_name":"Gemma 3 1B (Fast)","status":{"type":"corrupted","file_size":500,)j"
      R"j("expected_min_size":917},"path":")j" +
          f +
          R"j(/gemma-3-1b-it-Q8_0.gguf","size_mb":1019,"context_size":32768,"description":"Fastest model. Runs on )j"
          R"j(any hardware with ~1GB RAM. Good for quick summaries.","gguf_file":"gemma-3-1b-it-Q8_0.gguf"})j",
  };
  // Two brackets and three commas join four objects. With every object found and the total length
  // equal, the reply has no room for a fifth entry or an extra field, while the order stays free.
  std::size_t length = 2 + 3;
  for (const auto& o : objects) {
    EXPECT_NE(list.find(o), std::string::npos) << o << "\nin " << list;
    length += o.size();
  }
  EXPECT_EQ(list.size(), length) << list;

  EXPECT_EQ(program.call("builtin_ai_get_model_info", R"({"modelName":"qwen3.5:2b"})"),
            std::make_pair(200, objects[0]));
  // A name outside the catalogue is answered with null and status 200, not with an error.
  EXPECT_EQ(program.call("builtin_ai_get_model_info", R"({"modelName":"llama"})"), std::make_pair(200, std::string("null")));
  EXPECT_EQ(program.call("builtin_ai_is_model_ready", R"({"modelName":"gemma3:1b","refresh":true})"),
            std::make_pair(200, std::string("false")));
  EXPECT_EQ(program.call("builtin_ai_get_available_summary_model"), std::make_pair(200, std::string("\"qwen3.5:2b\"")));
  // The answer depends on the memory of the machine running the test, so both possible models are
  // accepted.
  auto recommended = program.call("builtin_ai_get_recommended_model");
  EXPECT_TRUE(recommended.second == "\"qwen3.5:4b\"" || recommended.second == "\"qwen3.5:2b\"") << recommended.second;

  // The start-up task may finish after the first commands are answered, so its log line is polled
  // for up to 200 times 25 ms, five seconds, and the loop ends as soon as it appears.
  bool started = false;
  for (int i = 0; i < 200 && !started; ++i) {
    started = program.log().find("ModelManager initialized successfully at startup") != std::string::npos;
    if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_TRUE(started) << program.log();
  EXPECT_NE(program.log().find("Model 'qwen3.5:2b': AVAILABLE"), std::string::npos);
}

}  // namespace
