#include "llm/ollama/ollama_records.h"

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::llm::ollama {
namespace {

using quorvel::testing::without_position;

TEST(OllamaRecordsTest, ByteSizeBoundaries) {
  struct Case {
    int64_t bytes;
    const char* text;
  };
  const Case cases[] = {
      {-5, "-5 B"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 30, "5.0 GB"},
      {4683087332LL, "4.4 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_byte_size(c.bytes), c.text) << c.bytes;
  EXPECT_EQ(format_byte_size(uint64_t{1536}), "1.5 KB");
  EXPECT_EQ(format_byte_size(uint64_t{18446744073709551615ull}), "17179869184.0 GB");
}

TEST(OllamaRecordsTest, ModelListMapsInServerOrder) {
  auto reply = ollama_api_response_from_json(
      R"({"models":[{"name":"llama3:8b","model":"llama3:8b","modified_at":"2025-05-01T10:00:00.1+02:00",)"
      R"("size":4661224676,"digest":"abc","details":{"family":"llama"}},)"
      R"(["llama3:8b","dup","yesterday",1024]]})");
  ASSERT_TRUE(reply) << reply.error();
  auto entries = map_ollama_models(std::move(reply->models));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (OllamaModelEntry{"llama3:8b", "llama3:8b", "4.3 GB", "2025-05-01T10:00:00.1+02:00"}));
  EXPECT_EQ(entries[1], (OllamaModelEntry{"llama3:8b", "dup", "1.0 KB", "yesterday"}));
  EXPECT_EQ(ollama_model_entries_to_json(entries),
            R"([{"name":"llama3:8b","id":"llama3:8b","size":"4.3 GB","modified":"2025-05-01T10:00:00.1+02:00"},)"
            R"({"name":"llama3:8b","id":"dup","size":"1.0 KB","modified":"yesterday"}])");

  auto empty = ollama_api_response_from_json(R"({"models":[]})");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(ollama_model_entries_to_json(map_ollama_models(std::move(empty->models))), "[]");
}

TEST(OllamaRecordsTest, ModelListErrors) {
  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"models":[{"name":"a","model":"a","size":1}]})", "missing field `modified_at`"},
      {R"({"models":[{"name":"a","model":"a","modified_at":"t","size":-1}]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"models":[{"name":"a","model":"a","modified_at":"t","size":4.5}]})",
       "invalid type: floating point `4.5`, expected u64"},
      {R"({"models":[{"name":"a","model":"a","modified_at":"t","size":null}]})",
       "invalid type: null, expected u64"},
      {R"({"models":null})", "invalid type: null, expected a sequence"},
      {R"([])", "invalid length 0, expected struct OllamaApiResponse with 1 element"},
      {R"({"models":[["a","a","t"]]})", "invalid length 3, expected struct OllamaApiModel with 4 elements"},
  };
  for (const auto& c : cases) {
    auto reply = ollama_api_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

TEST(OllamaRecordsTest, ShowReplyDecodes) {
  auto bare = ollama_show_response_from_json(R"({"modelfile":"FROM llama3","license":"x"})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->modelfile, "FROM llama3");
  EXPECT_EQ(bare->details.family, "");
  EXPECT_EQ(bare->details.parameter_size, "");
  EXPECT_TRUE(bare->model_info.empty());

  auto family = ollama_show_response_from_json(
      R"({"modelfile":"","details":{"family":"llama","format":"gguf"},)"
      R"("model_info":{"llama.context_length":8192,"general.architecture":"llama","x":1,"x":2}})");
  ASSERT_TRUE(family) << family.error();
  EXPECT_EQ(family->details.family, "llama");
  EXPECT_EQ(family->details.parameter_size, "");
  ASSERT_EQ(family->model_info.size(), 3u);
  EXPECT_EQ(family->model_info.at("llama.context_length"), json::Value(8192));
  EXPECT_EQ(family->model_info.at("x"), json::Value(2));  // the later value wins

  auto array = ollama_show_response_from_json(R"(["FROM x"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->modelfile, "FROM x");

  struct Case {
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"details":{}})", "missing field `modelfile`"},
      {R"({"modelfile":"m","details":{"family":null}})", "invalid type: null, expected a string"},
      {R"({"modelfile":"m","details":null})", "invalid type: null, expected struct ModelDetails"},
      {R"({"modelfile":"m","model_info":null})", "invalid type: null, expected a map"},
      {R"({"modelfile":"m","model_info":"x"})", "invalid type: string \"x\", expected a map"},
      {R"({"modelfile":"m","model_info":[]})", "invalid type: sequence, expected a map"},
      {"[]", "invalid length 0, expected struct OllamaShowResponse with 3 elements"},
      {R"(["m",{},{},1])", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto reply = ollama_show_response_from_json(c.body);
    ASSERT_FALSE(reply) << c.body;
    EXPECT_EQ(without_position(reply.error()), c.error) << c.body;
  }
}

}  // namespace
}  // namespace quorvel::llm::ollama
