// The inferred-context column on a real database file.
#include "summary/inferred_context.h"

#include <gtest/gtest.h>

#include "summary/insights_fixture.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

// The text stops at the open parenthesis because the decoder's own error message follows it, and
// that message differs for each kind of damage. The tests match the fixed words on both sides of
// it.
constexpr const char* kCorruptLine = "inference: corrupt inferred_context for m1 (";

class InferredContextTest : public testing::InsightsFixture {
 protected:
  void SetUp() override {
    InsightsFixture::SetUp();
    meeting("m1");
  }
  // Puts raw text into the column without going through the serializer, so a test can plant text
  // the writer would not produce. It leaves updated_at alone, which lets a later change of that
  // column be put down to the write under test.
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
  // The outer value says the read did not fail, the inner one that a document was there, so both
  // are checked before the double dereference.
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, InferredDoc{});
  const std::string before = query("SELECT updated_at FROM meetings WHERE id = 'm1'");

  ASSERT_TRUE(write_inferred_context(pool(), "m1", **read));
  // Empty lists, empty texts and the unset insights_sent_at are all written out, while an unset
  // title or meeting_type leaves no key at all.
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
  // Reading ignores a key it does not know, and the write serializes the struct, which has no
  // place for it, so the round trip loses it.
  EXPECT_EQ(text.find("colour"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("title":{"text":"Plan","status":"pending"})"), std::string::npos) << text;
  EXPECT_EQ(text.find("meeting_type"), std::string::npos) << text;
}

TEST_F(InferredContextTest, UndecodableTextReadsAsNoneWithOneWarning) {
  // In order: a decision without its status, a repeated key, text after the closing brace, and a
  // string where a number belongs.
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
    // Reading does not repair or clear the column: the damaged text is still there, unchanged.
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

  // With the column renamed the meeting still exists but the statements fail, so this error must
  // differ from the one for a missing meeting.
  sql("ALTER TABLE meetings RENAME COLUMN inferred_context TO gone");
  EXPECT_TRUE(read_inferred_context(pool(), "m1").error().starts_with("database error: ")) << logs_->text();
  EXPECT_TRUE(write_inferred_context(pool(), "m1", InferredDoc{}).error().starts_with("database error: "));
}

}  // namespace
}  // namespace quorvel::summary
