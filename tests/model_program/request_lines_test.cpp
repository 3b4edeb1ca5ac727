// The program's reading of request lines and writing of replies, checked
// against the engine's own encoder and decoder.

#include <gtest/gtest.h>

#include "summary_engine/sidecar_records.h"
#include "support/decode_error.h"

namespace quorvel::summary_engine {
namespace {

// Errors of the text reader carry a position; those about keys do not.
std::string message_alone(const std::string& error) {
  // The helper yields a value only when it finds a position to cut off, so the fallback passes
  // errors about keys through unchanged and one table of expected texts serves both kinds.
  return quorvel::testing::message_before_position(error).value_or(error);
}

// Two extremes go through the writer and the reader: `full` sets every key a generate request has,
// and `bare` sets only the prompt, so the rest travel as null.
TEST(RequestLinesTest, EveryRequestTheEngineWritesReadsBack) {
  SidecarRequest full;
  // The line feed and the quotes must be escaped, or the request would not stay on one line of
  // valid JSON.
  full.prompt = "<|im_start|>user\n\"hi\"";
  full.max_tokens = 4096;
  full.context_size = 32768;
  full.model_path = "/models/Qwen3.5-2B-Q4_K_M.gguf";
  full.temperature = 0.5f;
  full.top_k = 20;
  full.top_p = 0.8f;
  full.presence_penalty = 0.3f;
  // A zero that was set must come back as a zero. A reader that took it for unset would make the
  // second text say null.
  full.frequency_penalty = 0.0f;
  full.repeat_penalty = 1.05f;
  full.penalty_last_n = 256;
  full.stop_tokens = std::vector<std::string>{"<|im_end|>"};
  SidecarRequest bare;
  bare.prompt = "p";
  for (const SidecarRequest& request : {full, bare}) {
    auto read = parse_sidecar_message(serialize_sidecar_generate_request(request));
    ASSERT_TRUE(read) << read.error();
    const auto& got = std::get<SidecarRequest>(*read);
    // The texts are compared instead of the fields: a value the reader dropped would be written as
    // null the second time and differ from the first text.
    EXPECT_EQ(serialize_sidecar_generate_request(got), serialize_sidecar_generate_request(request));
  }
  EXPECT_TRUE(std::holds_alternative<SidecarPing>(parse_sidecar_message(kSidecarPingMessage).value()));
  EXPECT_TRUE(std::holds_alternative<SidecarShutdown>(parse_sidecar_message(kSidecarShutdownMessage).value()));
  // The tag may stand anywhere.
  EXPECT_TRUE(parse_sidecar_message(R"({"prompt":"p","max_tokens":null,"context_size":null,"model_path":null,)"
                                    R"("temperature":null,"top_k":null,"top_p":null,"presence_penalty":null,)"
                                    R"("frequency_penalty":null,"repeat_penalty":null,"penalty_last_n":null,)"
                                    R"("stop_tokens":null,"type":"generate"})"));
}

// Checks the exact wording for each kind of bad line: text that is not JSON, JSON of the wrong
// shape, a bad tag, and keys that are missing, unknown, repeated or of the wrong type.
TEST(RequestLinesTest, BadLinesNameTheirCause) {
  SidecarRequest bare;
  bare.prompt = "p";
  const std::string good = serialize_sidecar_generate_request(bare);
  // Changes the first occurrence in a copy of the valid line, so a case has a single fault. `from`
  // must occur in that line, because std::string::replace throws when given the npos of a failed
  // find.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string line = good;
    line.replace(line.find(from), from.size(), to);
    return line;
  };
  struct Case {
    std::string line;
    std::string error;
  };
  // A null key and an absent one differ: `good` carries top_k as null and is valid, but cutting
  // that key out gives a missing field. "Invalid type" and "invalid value" differ too: 1.5 is no
  // integer at all, while -1 is an integer outside the range of u32.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value"},
      {"[1]", "invalid type: sequence, expected a request object"},
      {"\"ping\"", "invalid type: string \"ping\", expected a request object"},
      {"{\"type\":\"ping\"", "EOF while parsing an object"},
      {"{\"type\":\"ping\"} x", "trailing characters"},
      {"{}", "missing field `type`"},
      {"{\"type\":7}", "invalid value for `type`: invalid type: integer `7`, expected a request type"},
      {"{\"type\":\"pong\"}", "unknown variant `pong`, expected one of `generate`, `ping`, `shutdown`"},
      {"{\"type\":\"ping\",\"type\":\"ping\"}", "duplicate field `type`"},
      {"{\"type\":\"shutdown\",\"now\":true}", "unknown field `now` in a `shutdown` request"},
      {replace(",\"top_k\":null", ""), "missing field `top_k`"},
      {replace("\"top_k\":null", "\"top_k\":null,\"seed\":1"), "unknown field `seed` in a `generate` request"},
      {replace("\"top_k\":null", "\"top_k\":1.5"),
       "invalid value for `top_k`: invalid type: floating point `1.5`, expected i32"},
      {replace("\"prompt\":\"p\"", "\"prompt\":null"),
       "invalid value for `prompt`: invalid type: null, expected a string"},
      {replace("\"stop_tokens\":null", "\"stop_tokens\":[1]"),
       "invalid value for `stop_tokens`: invalid type: integer `1`, expected a string"},
      {replace("\"context_size\":null", "\"context_size\":-1"),
       "invalid value for `context_size`: invalid value: integer `-1`, expected u32"},
      {replace("\"top_k\":null", "\"top_k\":null,\"top_k\":2"), "duplicate field `top_k`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto read = parse_sidecar_message(c.line);
    // Has to stop the test here, since the next line reads an error that a successful parse does
    // not have.
    ASSERT_FALSE(read);
    EXPECT_EQ(message_alone(read.error()), c.error);
  }
}

// Covers the reply forms: text alone, text with an error beside it, and a failure with only a
// message.
TEST(RequestLinesTest, RepliesReadBackAsTheyWereWritten) {
  const std::vector<Response> replies = {
      {Response::Generated{"Hi \"there\"\n\xC3\xA9", std::nullopt}},
      {Response::Generated{"part", std::string("Failed to evaluate token 3 (status -1)")}},
      {Response::Failed{"No model_path in the request"}},
  };
  // The expected text is pieced together because a raw literal does not process escapes: the
  // quotes and the line feed must appear as backslash sequences, while the two bytes of the
  // accented letter stand in the reply unescaped.
  EXPECT_EQ(serialize_sidecar_response(replies[0]), R"({"type":"response","text":"Hi \"there\"\n)"
                                                    "\xC3\xA9"
                                                    R"(","error":null})");
  EXPECT_EQ(serialize_sidecar_response(replies[2]), R"({"type":"error","message":"No model_path in the request"})");
  for (const auto& reply : replies) {
    EXPECT_EQ(parse_sidecar_response(serialize_sidecar_response(reply)).value(), reply);
  }
  EXPECT_EQ(kSidecarPongMessage, R"({"type":"pong"})");
}

}  // namespace
}  // namespace quorvel::summary_engine
