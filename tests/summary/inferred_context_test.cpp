// The inferred-context column on a real database file, and the three helpers
// the cloud push shares with inference.
#include "summary/inferred_context.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "summary/insights_fixture.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

constexpr const char* kCorruptLine = "inference: corrupt inferred_context for m1 (";

class InferredContextTest : public testing::InsightsFixture {
 protected:
  void SetUp() override {
    InsightsFixture::SetUp();
    meeting("m1");
  }
  void store(const std::string& text) {
    auto conn = pool().acquire();
    ASSERT_TRUE((*conn)->execute("UPDATE meetings SET inferred_context = ? WHERE id = 'm1'", text));
  }
  std::size_t warn_lines() {
    std::size_t n = 0;
    for (const auto& r : logs_->records())
      if (r.level == log::Level::Warn && r.target == "app_lib::summary::inference") ++n;
    return n;
  }
};

TEST_F(InferredContextTest, EmptyObjectRoundTripsWithEveryWrittenKey) {
  store("{}");
  auto read = read_inferred_context(pool(), "m1");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, InferredDoc{});
  const std::string before = query("SELECT updated_at FROM meetings WHERE id = 'm1'");

  ASSERT_TRUE(write_inferred_context(pool(), "m1", **read));
  EXPECT_EQ(query("SELECT inferred_context FROM meetings WHERE id = 'm1'"),
            R"({"version":0,"created_at":"","provider":"","model":"","truncated":false,"dropped_no_evidence":0,)"
            R"("speaker_names":[],"decisions":[],"action_items":[],"insights_sent_at":null,"accepted_insights":[]})");
  const std::string updated = query("SELECT updated_at FROM meetings WHERE id = 'm1'");
  EXPECT_NE(updated, before);
  EXPECT_TRUE(updated.ends_with("+00:00")) << updated;
  EXPECT_EQ(updated.find('Z'), std::string::npos) << updated;
  EXPECT_EQ(warn_lines(), 0u);
}

TEST_F(InferredContextTest, UnknownKeyIsDroppedByTheNextWrite) {
  store(R"({"version":1,"title":{"text":"Plan","status":"pending"},"colour":"blue"})");
  auto read = read_inferred_context(pool(), "m1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->version, 1u);
  EXPECT_EQ((*read)->title, (InferredField{"Plan", "pending"}));
  ASSERT_TRUE(write_inferred_context(pool(), "m1", **read));
  const std::string text = query("SELECT inferred_context FROM meetings WHERE id = 'm1'");
  EXPECT_EQ(text.find("colour"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("title":{"text":"Plan","status":"pending"})"), std::string::npos) << text;
  EXPECT_EQ(text.find("meeting_type"), std::string::npos) << text;
}

TEST_F(InferredContextTest, UndecodableTextReadsAsNoneWithOneWarning) {
  const char* texts[] = {
      R"({"decisions":[{"id":"d1","text":"t","evidence_quote":"q"}]})",
      R"({"version":1,"version":2})",
      R"({"version":1} x)",
      R"({"version":"one"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    logs_->clear();
    store(text);
    auto read = read_inferred_context(pool(), "m1");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE(read->has_value());
    EXPECT_EQ(warn_lines(), 1u);
    EXPECT_TRUE(logged(logs_, kCorruptLine));
    EXPECT_TRUE(logged(logs_, ") — treating as absent"));
    EXPECT_EQ(query("SELECT inferred_context FROM meetings WHERE id = 'm1'"), text);
  }
}

TEST_F(InferredContextTest, NullIsSilentAndAMissingMeetingIsAnError) {
  auto read = read_inferred_context(pool(), "m1");
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());
  EXPECT_EQ(logs_->text(), "");

  EXPECT_EQ(read_inferred_context(pool(), "ghost").error(), "meeting not found: ghost");
  EXPECT_EQ(write_inferred_context(pool(), "ghost", InferredDoc{}).error(), "meeting not found: ghost");

  sql("ALTER TABLE meetings RENAME COLUMN inferred_context TO gone");
  EXPECT_TRUE(read_inferred_context(pool(), "m1").error().starts_with("database error: ")) << logs_->text();
  EXPECT_TRUE(write_inferred_context(pool(), "m1", InferredDoc{}).error().starts_with("database error: "));
}

TEST(SpeakerNames, ParseAndDisplay) {
  const SpeakerNames names = parse_speaker_names(R"({"7":"Ada","2":"Bo"})");
  EXPECT_EQ(names, (SpeakerNames{{"7", "Ada"}, {"2", "Bo"}}));
  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>(R"({"7":"Ada","2":null})"),
        std::optional<std::string>(R"({"7":"Ada","2":3})"), std::optional<std::string>(R"(["Ada"])"),
        std::optional<std::string>(R"({"7":"Ada"} {})"), std::optional<std::string>("not json")}) {
    EXPECT_TRUE(parse_speaker_names(text).empty()) << text.value_or("(none)");
  }

  const SpeakerNames none;
  const struct {
    std::string label;
    const SpeakerNames& map;
    std::string shown;
  } cases[] = {
      {"7", none, "S7"},
      {"07", none, "S07"},
      {"12", none, "S12"},
      {"7", names, "Ada"},
      {"S1", none, "S1"},
      {"\xD9\xA3", none, "\xD9\xA3"},  // Arabic-Indic three
      {"", none, ""},
      {"Speaker 1", none, "Speaker 1"},
      {"7 ", none, "7 "},
  };
  for (const auto& c : cases) EXPECT_EQ(speaker_display_name(c.label, c.map), c.shown) << c.label;
}

std::string insight(const std::string& type, const std::string& text, const std::string& quote) {
  return R"({"type":")" + type + R"(","text":")" + text + R"(","evidence_quote":")" + quote + R"("})";
}

TEST(AcceptedInsights, KeepsFiftyValidOnesTrimmed) {
  std::string list = insight("meeting_note", "other type", "q") + "," + insight("meeting_decision", "   ", "q") +
                     "," + insight("meeting_decision", "t", "\\u00a0") + "," + R"({"type":"meeting_decision"})" +
                     "," + R"({"type":"meeting_decision","text":5,"evidence_quote":"q"})" + ",7,";
  for (int i = 0; i < 60; ++i) {
    list += (i ? "," : "") + insight(i % 2 ? "meeting_action_item" : "meeting_decision",
                                     " item " + std::to_string(i) + "\\t", "\\u2003quote " + std::to_string(i));
  }
  // Not an InferredDoc (a version as text), still read for its insights.
  const auto out = collect_accepted_insights(R"({"version":"x","accepted_insights":[)" + list + "]}");
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(json::to_text(out.front()), R"({"evidence_quote":"quote 0","text":"item 0","type":"meeting_decision"})");
  EXPECT_EQ(json::to_text(out.back()),
            R"({"evidence_quote":"quote 49","text":"item 49","type":"meeting_action_item"})");

  for (const std::optional<std::string>& text :
       {std::optional<std::string>(), std::optional<std::string>("{"), std::optional<std::string>("{}"),
        std::optional<std::string>(R"({"accepted_insights":{}})"), std::optional<std::string>("[]")}) {
    EXPECT_TRUE(collect_accepted_insights(text).empty()) << text.value_or("(none)");
  }
  // The type is compared as found, untrimmed.
  EXPECT_TRUE(
      collect_accepted_insights(R"({"accepted_insights":[)" + insight(" meeting_decision", "t", "q") + "]}").empty());
}

}  // namespace
}  // namespace quorvel::summary
