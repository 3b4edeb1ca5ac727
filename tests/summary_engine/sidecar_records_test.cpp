/*
 * Pins the exact text of what is sent to the sidecar and how its reply lines decode, without
 * starting a program. Requests, statuses and model infos are serialized and compared as whole
 * strings, so key order, nulls and number spelling are part of the check. Reply lines go the other
 * way through tables: each row pairs a line with the decoded value or with the error it must give.
 * The last test also checks what a failed serialization leaves in the caller's buffer.
 */
#include "summary_engine/sidecar_records.h"

#include <limits>

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::summary_engine {
namespace {

using quorvel::testing::without_position;

TEST(SidecarRecordsTest, GenerateRequestWritesEveryKey) {
  SidecarRequest bare;
  bare.prompt = "<s>hi";
  // Options left unset are written as null, not dropped, so a request has the same keys in the
  // same order whatever the caller filled in.
  EXPECT_EQ(serialize_sidecar_generate_request(bare),
            R"({"type":"generate","prompt":"<s>hi","max_tokens":null,"context_size":null,"model_path":null,)"
            R"("temperature":null,"top_k":null,"top_p":null,"presence_penalty":null,"frequency_penalty":null,)"
            R"("repeat_penalty":null,"penalty_last_n":null,"stop_tokens":null})");

  SidecarRequest full;
  // The newline has to come out escaped, as a backslash and an n: a raw one would spread one
  // request over two lines.
  full.prompt = "p\n";
  // A negative count passes through as it is; range checks are no part of serializing.
  full.max_tokens = -1;
  full.context_size = 8192;
  full.model_path = "/models/x.gguf";
  full.temperature = 0.5f;
  full.top_k = 20;
  full.top_p = 0.8f;
  full.presence_penalty = 0.0f;
  // JSON has no infinity, so this set value is written as null, just like an unset one, while the
  // zero above keeps its decimal point as 0.0.
  full.frequency_penalty = std::numeric_limits<float>::infinity();
  // Must print as 1.05, the shortest text for the float. Widened to a double first, it would read
  // 1.0499999523162842.
  full.repeat_penalty = 1.05f;
  full.penalty_last_n = 64;
  full.stop_tokens = std::vector<std::string>{"</s>", "<|eot_id|>"};
  EXPECT_EQ(serialize_sidecar_generate_request(full),
            R"({"type":"generate","prompt":"p\n","max_tokens":-1,"context_size":8192,)"
            R"("model_path":"/models/x.gguf","temperature":0.5,"top_k":20,"top_p":0.8,)"
            R"("presence_penalty":0.0,"frequency_penalty":null,"repeat_penalty":1.05,)"
            R"("penalty_last_n":64,"stop_tokens":["</s>","<|eot_id|>"]})");
  EXPECT_EQ(kSidecarPingMessage, R"({"type":"ping"})");
  EXPECT_EQ(kSidecarShutdownMessage, R"({"type":"shutdown"})");
}

TEST(SidecarRecordsTest, RepliesDecode) {
  using G = Response::Generated;
  using F = Response::Failed;
  struct Case {
    const char* line;
    Response reply;
  };
  // An object may carry its keys in any order, with unknown ones skipped, and a null `error`
  // equals an absent one. A `response` with an error text still decodes as Generated; Failed comes
  // from the `error` tag alone. The array form goes by position, tag first.
  const Case cases[] = {
      {R"({"type":"response","text":"Hi"})", {G{"Hi", std::nullopt}}},
      {R"({"type":"response","text":"Hi","error":null})", {G{"Hi", std::nullopt}}},
      {R"({"text":"Hi","tokens":12,"type":"response"})", {G{"Hi", std::nullopt}}},
      {R"({"type":"response","text":"","error":"out of memory"})", {G{"", "out of memory"}}},
      {R"({"type":"error","message":"no model"})", {F{"no model"}}},
      {" {\"type\":\"error\",\"message\":\"x\"}\r\n", {F{"x"}}},
      {R"(["error","bad request"])", {F{"bad request"}}},
      {R"(["response","Hi",null])", {G{"Hi", std::nullopt}}},
      // A repeated key outside the form is skipped like any other, wherever the tag stands.
      {R"({"type":"error","message":"m","text":1,"text":2})", {F{"m"}}},
      {R"({"error":1,"error":2,"message":"m","type":"error"})", {F{"m"}}},
      {R"({"type":"response","text":"Hi","message":"a","message":"b"})", {G{"Hi", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto reply = parse_sidecar_response(c.line);
    ASSERT_TRUE(reply) << c.line << ": " << reply.error();
    EXPECT_EQ(*reply, c.reply) << c.line;
  }
}

TEST(SidecarRecordsTest, ReplyErrors) {
  struct Case {
    const char* line;
    const char* error;  // nullptr: must fail, text not pinned
  };
  // The tag is matched with its case, and a key the form uses may appear just once, even if one
  // value is null. The array form needs its exact length: `["response","Hi"]` fails, although the
  // object form may leave `error` out.
  const Case cases[] = {
      {R"({"type":"Response","text":"Hi"})", "unknown variant `Response`, expected `response` or `error`"},
      {R"({"type":"pong"})", "unknown variant `pong`, expected `response` or `error`"},
      {R"({"type":"response"})", "missing field `text`"},
      {R"({"type":"error"})", "missing field `message`"},
      {R"({"text":"Hi"})", "missing field `type`"},
      {R"({"type":"response","type":"response","text":"Hi"})", "duplicate field `type`"},
      {R"({"type":"response","text":"a","text":"b"})", "duplicate field `text`"},
      {R"({"error":"a","text":"t","error":null,"type":"response"})", "duplicate field `error`"},
      {R"({"message":"a","message":"b","type":"error"})", "duplicate field `message`"},
      {R"({"type":5,"text":"Hi"})", nullptr},
      {R"({"type":"error","message":"x"} {"type":"error","message":"y"})", "trailing characters"},
      {R"("response")", nullptr},
      {"null", nullptr},
      {R"(["response","Hi"])", nullptr},
      {R"(["error","x","y"])", nullptr},
      {R"(["error"])", nullptr},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto reply = parse_sidecar_response(c.line);
    ASSERT_FALSE(reply) << c.line;
    // Rows without a text check just that the line is refused, so the wording of those errors may
    // change freely.
    if (c.error) {
      EXPECT_EQ(without_position(reply.error()), c.error) << c.line;
    }
  }
}

TEST(SidecarRecordsTest, ModelInfoAndEveryStatusForm) {
  using S = ModelStatus;
  struct Case {
    ModelStatus status;
    const char* text;
  };
  // The failure text sits under `Error` with a capital, beside the lower-case `type`; a reader
  // that matches keys exactly depends on this spelling.
  const Case cases[] = {
      {{S::NotDownloaded{}}, R"({"type":"not_downloaded"})"},
      {{S::Downloading{42}}, R"({"type":"downloading","progress":42})"},
      {{S::Available{}}, R"({"type":"available"})"},
      {{S::Corrupted{900, 917}}, R"({"type":"corrupted","file_size":900,"expected_min_size":917})"},
      {{S::Error{"Download timeout - No data received for 30 seconds"}},
       R"({"type":"error","Error":"Download timeout - No data received for 30 seconds"})"},
  };
  for (const auto& c : cases) {
    std::string out;
    serialize_model_status(c.status, out);
    EXPECT_EQ(out, c.text);
  }

  ModelInfo info{"gemma3:1b", "Gemma 3 1B", {S::Error{"failed"}}, "/data/models/gemma.gguf",
                 806, 32768, "Small and fast", "gemma.gguf"};
  auto list = serialize_model_infos({info});
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list,
            R"([{"name":"gemma3:1b","display_name":"Gemma 3 1B","status":{"type":"error","Error":"failed"},)"
            R"("path":"/data/models/gemma.gguf","size_mb":806,"context_size":32768,)"
            R"("description":"Small and fast","gguf_file":"gemma.gguf"}])");

  // The byte 0xFF never occurs in UTF-8, yet a Linux path may hold it, so the path cannot become a
  // JSON string.
  info.path = std::filesystem::path("/data/\xFF.gguf");
  std::string out = "[";
  EXPECT_EQ(serialize_model_info(info, out).error(), "path contains invalid UTF-8 characters");
  // A failed entry leaves the buffer as it was, so a caller building a list is not left with half
  // an object. The list form passes the same error on.
  EXPECT_EQ(out, "[");
  EXPECT_EQ(serialize_model_infos({info}).error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quorvel::summary_engine
