// Transcript polishing: batching, the prompts, reading and checking the
// model's replies, and whole runs on a real database file with a scripted
// chat double, plus runs through the real chat client against a fake server.
#include "base/format.h"
#include "summary/polish.h"

#include <atomic>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "database/repositories/setting.h"
#include "json/json.h"
#include "summary/insight_model.h"
#include "summary/insights_fixture.h"
#include "support/fake_http_server.h"
#include "support/repeat.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

using quorvel::summary::testing::kCredentialService;
using quorvel::testing::repeat;
using shell::testing::err;
using shell::testing::ok;

// The ids s0, s1 and so on give each row's position, which lets the batch test check order and
// completeness.
std::vector<PolishSegmentRow> rows_of(const std::vector<std::string>& texts) {
  std::vector<PolishSegmentRow> rows;
  for (std::size_t i = 0; i < texts.size(); ++i) rows.push_back({"s" + std::to_string(i), texts[i], "1", std::nullopt});
  return rows;
}

// ---- batching and prompts ----

TEST(PolishBatches, CutBySegmentsAndCharacters) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes, one character
  struct Case {
    std::string name;
    std::vector<std::string> texts;
    std::vector<std::size_t> sizes;
  };
  // Together the cases fix the limits at 25 segments and 6000 characters, both inclusive: 3000 and
  // 3000 share a batch, 4000 and 3000 do not. A segment over the limit is not split but goes
  // alone. Three texts of 2000 euro signs make exactly 6000 characters, though 18000 bytes, and
  // the z after them starts a new batch.
  const Case cases[] = {
      {"none", {}, {}},
      {"26 short", std::vector<std::string>(26, "hi"), {25, 1}},
      {"4000 then 3000", {std::string(4000, 'a'), std::string(3000, 'b')}, {1, 1}},
      {"3000 and 3000", {std::string(3000, 'a'), std::string(3000, 'b')}, {2}},
      {"7000 alone", {"x", std::string(7000, 'a'), "y"}, {1, 1, 1}},
      {"characters, not bytes", {repeat(euro, 2000), repeat(euro, 2000), repeat(euro, 2000), "z"}, {3, 1}},
      {"empty texts still count as segments", std::vector<std::string>(30, ""), {25, 5}},
  };
  for (const auto& c : cases) {
    const auto rows = rows_of(c.texts);
    const auto batches = cut_polish_batches(rows);
    std::vector<std::size_t> sizes;
    std::size_t next = 0;
    for (const auto& batch : batches) {
      sizes.push_back(batch.size());
      // next runs on across the batches, so a row that is dropped, repeated or moved shifts the
      // ids after it.
      for (const auto& row : batch) EXPECT_EQ(row.id, "s" + std::to_string(next++)) << c.name;
    }
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
}

TEST(PolishPrompts, SystemAndUserPromptsAreExact) {
  // Size, beginning, end and number of line breaks pin the prompt without a second copy of it
  // here; a change to its wording can mean changing these too. The size is in bytes.
  EXPECT_EQ(polish_system_prompt().size(), 864u);
  EXPECT_TRUE(polish_system_prompt().starts_with("You clean up automatic speech-recognition transcripts."));
  EXPECT_TRUE(polish_system_prompt().ends_with("\n- Return EXACTLY the same number of segments with the SAME ids."));
  EXPECT_EQ(std::count(polish_system_prompt().begin(), polish_system_prompt().end(), '\n'), 7);

  // The quotes and the line break must come out escaped, which keeps the array on one line of the
  // prompt, while the Bengali text and the dash go out as plain UTF-8 instead of Unicode escapes.
  const std::vector<PolishSegmentRow> batch = {{"a1", "Halo \"team\"\n", std::nullopt, std::nullopt},
                             {"b2", "আমি ঠিক আছি — ok", "2", 3.5}};
  EXPECT_EQ(build_polish_prompt(batch),
            "Segments:\n"
            R"([{"id":"a1","speaker":"","text":"Halo \"team\"\n"},{"id":"b2","speaker":"2","text":"আমি ঠিক আছি — ok"}])"
            "\n\n"
            "Reply with ONLY a JSON array, one object per segment, in the same order:\n"
            R"([{"id": <the same id, unchanged>, "polished": "<the corrected text>"}])"
            "\n"
            "Return exactly 2 objects, one for each id above — no added ids, no missing ids, no duplicates.\n"
            "No prose, no explanation, no markdown code fence.");
}

// ---- replies ----

std::string items_text(const Result<std::vector<PolishedItem>>& items) {
  // Turns either outcome into one string, so a table can name both: two items give a=A;b=; and a
  // failure starts with "error: ".
  if (!items) return "error: " + items.error();
  std::string out;
  for (const auto& i : items.value()) out += i.id + "=" + i.polished + ";";
  return out;
}

TEST(PolishReplies, ParseArraysAndTheirFallbacks) {
  // A think block, a plain fence and surrounding spaces are taken off, but a fence tagged json and
  // prose around the array are not. For an object, the keys segments, results and polished are
  // tried in that order, and the first whose value decodes wins: a segments list without polished
  // texts gives way to results. Text that is not JSON and JSON of the wrong shape have separate
  // errors.
  const struct {
    std::string reply;
    std::string expected;  // a prefix when it ends with "…"
  } cases[] = {
      {R"([{"id":"a","polished":"A"},{"id":"b","polished":""}])", "a=A;b=;"},
      {"<think>which ids?\n</think>\n [{\"id\":\"a\",\"polished\":\"A\",\"note\":1}] \n", "a=A;"},
      {R"([["a","A"]])", "a=A;"},
      {"```\n[{\"id\":\"a\",\"polished\":\"A\"}]\n```", "a=A;"},
      {"```json\n[{\"id\":\"a\",\"polished\":\"A\"}]\n```", "error: model output was not valid JSON: …"},
      {R"(Here you are: [{"id":"a","polished":"A"}])", "error: model output was not valid JSON: …"},
      {R"({"results":[{"id":"a","polished":"R"}]})", "a=R;"},
      {R"({"segments":[{"id":"a"}],"results":[{"id":"a","polished":"R"}]})", "a=R;"},
      {R"({"segments":"x","results":5,"polished":[{"id":"a","polished":"P"}]})", "a=P;"},
      {R"({"segments":[{"id":"a","polished":"S"}],"results":[{"id":"a","polished":"R"}]})", "a=S;"},
      {R"({"items":[{"id":"a","polished":"A"}]})", "error: model output was not a JSON array of {id, polished} objects"},
      {R"([{"id":"a"}])", "error: model output was not a JSON array of {id, polished} objects"},
      {R"([{"id":1,"polished":"A"}])", "error: model output was not a JSON array of {id, polished} objects"},
      {"42", "error: model output was not a JSON array of {id, polished} objects"},
      {"", "error: model output was not valid JSON: …"},
  };
  for (const auto& c : cases) {
    const std::string got = items_text(parse_polished_items(c.reply));
    if (c.expected.ends_with("…")) {
      // The rest of the message is the parser's own. The ellipsis is one character but three bytes
      // in UTF-8, hence the 3.
      EXPECT_TRUE(got.starts_with(c.expected.substr(0, c.expected.size() - 3))) << c.reply << " -> " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.reply;
    }
  }
}

TEST(PolishReplies, BatchCheck) {
  // The check keeps the model's order, here c, a, b, and compares ids exactly, so B and a b with a
  // leading space are unknown. The count comes first: four items are reported as four, not as the
  // unknown id d.
  const std::vector<PolishSegmentRow> batch = {{"a", "x", {}, {}}, {"b", "y", {}, {}}, {"c", "z", {}, {}}};
  const struct {
    std::vector<PolishedItem> items;
    std::string expected;
  } cases[] = {
      {{{"c", "Z"}, {"a", "X"}, {"b", "Y"}}, "c=Z;a=X;b=Y;"},
      {{{"a", "X"}, {"b", "Y"}}, "error: model returned 2 segments for 3 inputs"},
      {{{"a", "X"}, {"b", "Y"}, {"c", "Z"}, {"d", "W"}}, "error: model returned 4 segments for 3 inputs"},
      {{{"a", "X"}, {"B", "Y"}, {"c", "Z"}}, "error: model returned an unknown segment id: B"},
      {{{"a", "X"}, {" b", "Y"}, {"c", "Z"}}, "error: model returned an unknown segment id:  b"},
      {{{"a", "X"}, {"a", "Y"}, {"c", "Z"}}, "error: model returned a duplicate segment id: a"},
  };
  for (const auto& c : cases) EXPECT_EQ(items_text(validate_polished_batch(batch, c.items)), c.expected);
}

// ---- whole runs ----

// The segments of a prompt's second line.
json::Array prompt_segments(const std::string& prompt) {
  const auto first = prompt.find('\n');
  const auto second = prompt.find('\n', first + 1);
  auto parsed = json::parse(std::string_view(prompt).substr(first + 1, second - first - 1));
  EXPECT_TRUE(parsed && parsed->is_array()) << prompt;
  // A function that returns a value cannot use ASSERT, so a bad prompt is recorded as a failure
  // and an empty array is returned to the caller.
  return parsed && parsed->is_array() ? parsed->as_array() : json::Array{};
}

// A reply that polishes every segment of the prompt as "P:" + its text.
std::string echo_reply(const std::string& prompt) {
  json::Array items;
  for (const auto& s : prompt_segments(prompt))
    items.emplace_back(json::Object{{"id", *s.find("id")}, {"polished", "P:" + s.find("text")->as_string()}});
  return json::to_text(json::Value(std::move(items)));
}

class PolishRunTest : public testing::InsightsFixture {
 protected:
  void SetUp() override {
    InsightsFixture::SetUp();
    // The endpoint is given with its own quotes and reaches the request without them. No server
    // needs to listen there, because the chat is scripted.
    settings_row("ollama", "llama3", "'http://127.0.0.1:1'");
    meeting("m1");
  }
  void segments(int n, const std::string& text = "words") {
    // Ids are padded to two digits so that s02 sorts before s10 as text, and i is also the start
    // time.
    for (int i = 0; i < n; ++i) segment("m1", quorvel::format("s{:02}", i), quorvel::format("{} {}", text, i), i);
  }

  // Runs a polish with the scripted chat: reply(call number, request).
  using Script = std::function<Result<std::string>(std::size_t, const llm::LlmCompletionRequest&)>;
  Result<json::Value> run(Script script, const std::string& meeting_id = "m1") {
    requests_.clear();
    // Each request is recorded before the script runs, so the script gets the zero-based number of
    // its own call. The lock is held while it runs, so calls that came from several threads would
    // be answered one at a time.
    PolishEnvironment env{.keychain = &keychain(), .chat = [&](const llm::LlmCompletionRequest& request) {
                            std::lock_guard lock(mutex_);
                            requests_.push_back(request);
                            return script(requests_.size() - 1, request);
                          }};
    return polish_transcript(app(), pool(), meeting_id, env);
  }
  static Result<std::string> echo(std::size_t, const llm::LlmCompletionRequest& r) { return echo_reply(r.user_prompt); }

  std::string reply_text(const Result<json::Value>& reply) {
    return reply ? json::to_text(*reply) : "error: " + reply.error();
  }
  std::string polished() {
    // NULL is spelled out because joining it to the id would give NULL, which group_concat skips,
    // and an unpolished row would vanish from the result. An empty polished text stays distinct,
    // as in s00= with nothing after it.
    return query("SELECT group_concat(id || '=' || coalesce(polished, 'NULL'), ';') FROM "
                 "(SELECT id, polished FROM transcripts ORDER BY id)");
  }
  std::string unavailable(std::string_view reason, std::string_view detail) {
    return json::to_text(unavailable_result(reason, detail));
  }
  std::string mismatch(const std::string& check) {
    return unavailable("polish_mismatch", "the model's reply did not line up with the transcript (" + check +
                                              "). Nothing was saved — your transcript is unchanged.");
  }

  std::mutex mutex_;
  std::vector<llm::LlmCompletionRequest> requests_;
};

TEST_F(PolishRunTest, StoresEveryBatchInTranscriptOrder) {
  segments(24);
  // The 24 numbered rows and these two make 26, cut into 25 and 1. The row with no start time is
  // added last but is sent first, and the one at 99.0 goes alone into the second batch.
  segment("m1", "late", "later words", 99.0, std::nullopt);
  segment("m1", "early", "no start time", std::nullopt);
  const auto reply = run(echo);
  EXPECT_EQ(reply_text(reply), R"({"count":26,"polished":true})");

  ASSERT_EQ(requests_.size(), 2u);
  const auto first = prompt_segments(requests_[0].user_prompt);
  ASSERT_EQ(first.size(), 25u);
  EXPECT_EQ(json::to_text(first[0]), R"({"id":"early","speaker":"1","text":"no start time"})");
  EXPECT_EQ(json::to_text(prompt_segments(requests_[1].user_prompt).at(0)),
            R"({"id":"late","speaker":"","text":"later words"})");
  EXPECT_NE(requests_[1].user_prompt.find("Return exactly 1 objects"), std::string::npos);
  for (const auto& r : requests_) {
    EXPECT_EQ(r.system_prompt, polish_system_prompt());
    EXPECT_EQ(r.provider, llm::LLMProvider::Ollama);
    EXPECT_EQ(r.model, "llama3");
    EXPECT_EQ(r.ollama_endpoint, "http://127.0.0.1:1");
    EXPECT_EQ(r.api_key, "");
    EXPECT_EQ(r.app_data_dir, app().config().app_data_dir);
  }
  EXPECT_EQ(query("SELECT polished FROM transcripts WHERE id = 'late'"), "P:later words");
  // echo_reply puts P: before each text, so this compares every stored text with its own row. The
  // next query shows that the original transcript was not overwritten.
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcripts WHERE polished = 'P:' || transcript"), "26");
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcripts WHERE transcript LIKE 'P:%'"), "0");
  for (const char* line : {"api_polish_transcript called for meeting_id: m1",
                           "polish: 26 segments in 2 batch(es) for m1 via ollama/llama3",
                           "polish: stored 26 polished segments for m1"})
    EXPECT_TRUE(logged(logs_, line));
}

TEST_F(PolishRunTest, ReorderedIdsAreStoredByIdAndTextsAsGiven) {
  segments(3);
  const auto reply = run([](std::size_t, const llm::LlmCompletionRequest&) -> Result<std::string> {
    // Answers are matched by id, not by position. The empty text and the spaces around the word
    // one are stored as they came.
    return R"({"results":[{"id":"s02","polished":"two"},{"id":"s00","polished":""},{"id":"s01","polished":" one "}]})";
  });
  EXPECT_EQ(reply_text(reply), R"({"count":3,"polished":true})");
  EXPECT_EQ(polished(), "s00=;s01= one ;s02=two");
}

TEST_F(PolishRunTest, AnyBadBatchStoresNothing) {
  // 26 rows make two batches, so a failure in the second comes after the first was answered
  // correctly. Nothing may be stored until the whole run has passed.
  segments(26);
  const std::string missing_in_second = mismatch("model returned 0 segments for 1 inputs");
  // An empty expected marks the case whose reply ends in the parser's own words and is matched by
  // its parts below.
  const struct {
    std::string name;
    Script script;
    std::string expected;
    std::string log;
  } cases[] = {
      {"one item missing in batch 2",
       [](std::size_t n, const llm::LlmCompletionRequest& r) -> Result<std::string> {
         // n is zero-based, so the second batch, of one segment, gets an empty array. The log
         // calls it batch 1.
         return n == 0 ? echo_reply(r.user_prompt) : "[]";
       },
       missing_in_second, "polish: segment misalignment for m1 (batch 1): model returned 0 segments for 1 inputs"},
      {"a duplicate in place of a missing id",
       [](std::size_t, const llm::LlmCompletionRequest& r) -> Result<std::string> {
         auto items = json::parse(echo_reply(r.user_prompt)).value();
         // Copying the first item over the second keeps the count at 25, so the count check passes
         // and the duplicate has to be found by id. A batch of one is left alone.
         if (items.as_array().size() > 1) items.as_array()[1] = items.as_array()[0];
         return json::to_text(items);
       },
       mismatch("model returned a duplicate segment id: s00"),
       "polish: segment misalignment for m1 (batch 0): model returned a duplicate segment id: s00"},
      {"provider failure in batch 2",
       [](std::size_t n, const llm::LlmCompletionRequest& r) -> Result<std::string> {
         if (n == 0) return echo_reply(r.user_prompt);
         return Err("LLM API request failed: overloaded");
       },
       unavailable("provider_error", "LLM API request failed: overloaded"),
       "polish: provider call failed for m1 (batch 1): LLM API request failed: overloaded"},
      {"prose reply",
       [](std::size_t, const llm::LlmCompletionRequest&) -> Result<std::string> { return "Sure! Here it is."; }, "",
       "polish: unparseable model output for m1 (batch 0): model output was not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a line logged by an earlier case could satisfy the check below.
    logs_->clear();
    const std::string got = reply_text(run(c.script));
    if (c.expected.empty()) {
      // A reply that cannot be parsed has the same reason as a failed call, provider_error, and
      // not polish_mismatch, which is for ids and counts.
      EXPECT_TRUE(got.find(R"("reason":"provider_error")") != std::string::npos) << got;
      EXPECT_TRUE(got.starts_with(R"({"detail":"model output was not valid JSON: )")) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
    EXPECT_TRUE(logged(logs_, c.log));
    EXPECT_EQ(query("SELECT COUNT(*) FROM transcripts WHERE polished IS NOT NULL"), "0");
  }
}

TEST_F(PolishRunTest, CountIsTheRowsChanged) {
  segments(3);
  // The user deletes a segment while the model works on it.
  const auto reply = run([&](std::size_t, const llm::LlmCompletionRequest& r) -> Result<std::string> {
    // It happens after the rows were read for the prompt and before the answers are stored. The
    // update for s01 then matches no row, so the count is 2 although three answers came back.
    sql("DELETE FROM transcripts WHERE id = 's01'");
    return echo_reply(r.user_prompt);
  });
  EXPECT_EQ(reply_text(reply), R"({"count":2,"polished":true})");
  EXPECT_TRUE(logged(logs_, "polish: stored 2 polished segments for m1"));
  EXPECT_EQ(polished(), "s00=P:words 0;s02=P:words 2");
}

TEST_F(PolishRunTest, AFailingUpdateRollsEverythingBack) {
  segments(3);
  // The trigger refuses one of the three updates. That the other rows are NULL as well shows that
  // the updates stand or fall together. Unlike a provider failure, this is an error of the command
  // and not an unavailable reply.
  sql("CREATE TRIGGER refuse BEFORE UPDATE OF polished ON transcripts WHEN NEW.id = 's02' "
      "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  const auto reply = run(echo);
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("polish write failed: ")) << reply.error();
  EXPECT_NE(reply.error().find("refused by test"), std::string::npos);
  EXPECT_EQ(polished(), "s00=NULL;s01=NULL;s02=NULL");
}

TEST_F(PolishRunTest, ObstaclesBeforeAnyCall) {
  segments(2);
  // Passed to runs that must stop before the model is called; a call would fail the test.
  const auto never = [](std::size_t, const llm::LlmCompletionRequest&) -> Result<std::string> {
    ADD_FAILURE() << "no call expected";
    return Err("no");
  };
  EXPECT_EQ(reply_text(run(never, " \t ")), "error: meeting_id cannot be empty");
  // The blank id is refused before the "called" line is logged. The id ghost below is logged
  // trimmed.
  EXPECT_FALSE(logged(logs_, "called"));
  EXPECT_EQ(reply_text(run(never, " ghost ")), unavailable("empty_transcript", "this meeting has no transcript segments"));
  EXPECT_TRUE(logged(logs_, "api_polish_transcript called for meeting_id: ghost"));

  sql("DELETE FROM settings");
  EXPECT_EQ(reply_text(run(never)), unavailable("no_model_configured", "no summary model configured"));
  EXPECT_TRUE(logged(logs_, "polish unavailable for m1: no summary model configured"));

  settings_row("vorlis", "vorlis");
  EXPECT_EQ(reply_text(run(never)),
            unavailable("not_paired", "pair this device with Vorlis to enable transcript polish"));

  // Breaks the query that reads the segments, which needs speaker. polished() does not use that
  // column and still works.
  sql("ALTER TABLE transcripts RENAME COLUMN speaker TO who");
  const std::string failed = reply_text(run(never));
  EXPECT_TRUE(failed.starts_with("error: transcript read failed: ")) << failed;
  EXPECT_EQ(polished(), "s00=NULL;s01=NULL");
}

TEST_F(PolishRunTest, SecretsReachOnlyTheChatCall) {
  // Two distinct values for two routes: a key for openai in the keychain, and a credential for
  // vorlis saved with the relay config. Each must be in its request and neither in a reply or the
  // log.
  const std::string key = "sk-SENTINEL-KEY-51c2";
  const std::string credential = "vdvt_SENTINEL-CRED-9e0d";
  segments(2);
  sql("DELETE FROM settings");
  settings_row("openai", "gpt-4o");
  ASSERT_TRUE(keychain().set(kCredentialService, "settings.openaiApiKey", key));
  // The first run fails on purpose, to cover the error path; its message gives only the prompt's
  // length. The second run succeeds, and replies collects both for the search below.
  const auto failing = [](std::size_t, const llm::LlmCompletionRequest& r) -> Result<std::string> {
    return Errf("LLM API request failed: no ({} chars of prompt)", r.user_prompt.size());
  };
  std::string replies = reply_text(run(failing));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].api_key, key);

  sql("DELETE FROM settings");
  settings_row("vorlis", "vorlis");
  ASSERT_TRUE(stt_engine::save_relay_config(app(), "http://127.0.0.1:9", credential, "", "", keychain()));
  replies += reply_text(run(echo));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].api_key, credential);
  EXPECT_EQ(requests_[0].endpoint, "http://127.0.0.1:9");

  EXPECT_TRUE(replies.find(R"({"count":2,"polished":true})") != std::string::npos) << replies;
  for (const std::string& secret : {key, credential}) {
    EXPECT_EQ(replies.find(secret), std::string::npos);
    EXPECT_FALSE(logged(logs_, secret));
  }
  EXPECT_EQ(query("SELECT COUNT(*) FROM settings WHERE openaiApiKey IS NOT NULL"), "0");
}

// ---- through the command table and the real chat client ----

class PolishCommandTest : public testing::InsightsFixture {
 protected:
  void SetUp() override {
    InsightsFixture::SetUp();
    meeting("m1");
    segment("m1", "a", "halo team", 1.0);
    segment("m1", "b", "see you tomorow", 2.0, std::nullopt);
  }

  // Answers each chat request by polishing its segments as "Polished " + id.
  quorvel::testing::Reply chat_reply(const quorvel::testing::RecordedRequest& request) {
    auto body = json::parse(request.body);
    const std::string prompt = body->find("messages")->as_array().at(1).find("content")->as_string();
    json::Array items;
    // The answer is built from the id rather than the text, so the stored values show which answer
    // went to which row.
    for (const auto& s : prompt_segments(prompt))
      items.emplace_back(json::Object{{"id", *s.find("id")}, {"polished", "Polished " + s.find("id")->as_string()}});
    const json::Value reply =
        json::Object{{"choices", json::Array{json::Object{
                                     {"message", json::Object{{"content", json::to_text(json::Value(items))}}}}}}};
    return quorvel::testing::Reply::json(200, json::to_text(reply));
  }

  quorvel::testing::FakeHttpServer server_;
};

TEST_F(PolishCommandTest, OllamaRouteTwoRunsAndAClear) {
  settings_row("ollama", "llama3", "'" + server_.url() + "'");
  std::atomic<int> run{0};  // read on the server's thread
  server_.route("POST", "/v1/chat/completions", [&](const quorvel::testing::RecordedRequest& request) {
    auto reply = chat_reply(request);
    // Replaces the first Polished only. The search is case-sensitive, so it passes over the field
    // name polished and hits the text for a; b keeps its wording, as the second check expects.
    if (run == 1) reply.body = std::string(reply.body).replace(reply.body.find("Polished"), 8, "Again");
    return reply;
  });
  EXPECT_EQ(call("api_polish_transcript", R"({"meetingId":" m1 "})"), ok(R"({"count":2,"polished":true})"));
  EXPECT_EQ(query("SELECT group_concat(polished, '|') FROM (SELECT polished FROM transcripts ORDER BY id)"),
            "Polished a|Polished b");
  ASSERT_EQ(server_.requests().size(), 1u);
  const auto body = json::parse(server_.requests()[0].body).value();
  EXPECT_EQ(body.find("model")->as_string(), "llama3");
  const auto& messages = body.find("messages")->as_array();
  EXPECT_EQ(messages.at(0).find("content")->as_string(), polish_system_prompt());
  EXPECT_TRUE(messages.at(1).find("content")->as_string().starts_with(
      "Segments:\n" R"([{"id":"a","speaker":"1","text":"halo team"},{"id":"b","speaker":"","text":"see you tomorow"}])"
      "\n\n"));

  run = 1;
  EXPECT_EQ(call("api_polish_transcript", R"({"meetingId":"m1"})"), ok(R"({"count":2,"polished":true})"));
  EXPECT_EQ(query("SELECT group_concat(polished, '|') FROM (SELECT polished FROM transcripts ORDER BY id)"),
            "Again a|Polished b");

  // Clearing sets polished back to NULL and leaves the transcript text. A meeting that does not
  // exist gives count 0, not an error.
  EXPECT_EQ(call("api_clear_polished", R"({"meetingId":"m1"})"), ok(R"({"cleared":true,"count":2})"));
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcripts WHERE polished IS NULL AND transcript <> ''"), "2");
  EXPECT_TRUE(logged(logs_, "polish: cleared polished text for m1 (2 rows)"));
  EXPECT_EQ(call("api_clear_polished", R"({"meetingId":"ghost"})"), ok(R"({"cleared":true,"count":0})"));
  EXPECT_EQ(call("api_clear_polished", R"({"meetingId":"  "})"), err("meeting_id cannot be empty"));
  EXPECT_EQ(call("api_polish_transcript", R"({"meetingId":""})"), err("meeting_id cannot be empty"));
}

TEST_F(PolishCommandTest, AHangingModelIsBoundedByTheChatTimeLimit) {
  llm::LlmClientSettings settings;
  // A short limit, in place before the command runs, keeps the test brief, since the server takes
  // the request and does not answer.
  settings.chat_timeout = std::chrono::milliseconds(200);
  app().manage(settings);
  settings_row("ollama", "llama3", "'" + server_.url() + "'");
  quorvel::testing::Reply hang;
  hang.hang = true;
  server_.route("POST", "/v1/chat/completions", hang);
  // A timeout is reported like other provider failures: a successful command whose reply says
  // unavailable.
  EXPECT_EQ(call("api_polish_transcript", R"({"meetingId":"m1"})"),
            ok(json::to_text(unavailable_result("provider_error", "LLM request timed out after 200 milliseconds"))));
  EXPECT_TRUE(logged(logs_, "polish: provider call failed for m1 (batch 0): LLM request timed out"));
}

TEST_F(PolishCommandTest, CustomEndpointKeyGoesOnlyIntoTheRequest) {
  const std::string key = "sk-SENTINEL-CUSTOM-0b7e";
  settings_row("custom-openai", "mine");
  // The endpoint ends in /v1 and the client appends /chat/completions to it, which is why the
  // route below matches. The key is handed over together with the keychain.
  auto saved = database::save_custom_openai_config(
      pool(), {.endpoint = server_.url("/v1"), .apiKey = key, .model = "m", .maxTokens = 64, .temperature = {}, .topP = {}},
      keychain());
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  server_.route("POST", "/v1/chat/completions", quorvel::testing::Reply::text(500, "upstream broke"));

  const auto reply = call("api_polish_transcript", R"({"meetingId":"m1"})");
  EXPECT_EQ(reply, ok(json::to_text(unavailable_result("provider_error", "LLM API request failed: upstream broke"))));
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("Authorization"), "Bearer " + key);
  EXPECT_EQ(json::parse(server_.requests()[0].body)->find("max_tokens")->as_u64(), 64u);
  EXPECT_FALSE(logged(logs_, key));
  EXPECT_EQ(reply.body.find(key), std::string::npos);
  EXPECT_EQ(query("SELECT COUNT(*) FROM transcripts WHERE polished IS NOT NULL"), "0");
}

}  // namespace
}  // namespace quorvel::summary
