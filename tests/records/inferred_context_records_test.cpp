/*
 * Checks how InferredDoc is read from JSON, written as column text in declaration order and turned
 * into a JSON value with sorted keys. The helpers full_doc and kEmptyDocText supply the two
 * extremes, a document with everything set and one with nothing set. The later tests cover the
 * accepted insights: collecting them into a set of triples, capping a stored list, and pulling
 * them leniently out of text that need not decode as a whole document.
 */
#include "records/inferred_context_records.h"

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/decode_error.h"

namespace quorvel::summary {
namespace {

using quorvel::testing::without_position;

// Column text of a default document. An absent title or meeting_type leaves its key out, whereas
// an absent insights_sent_at is still written as null. The adjacent literals join with nothing
// between them, so each piece must carry its own commas.
constexpr const char* kEmptyDocText =
    R"({"version":0,"created_at":"","provider":"","model":"","truncated":false,)"
    R"("dropped_no_evidence":0,"speaker_names":[],"decisions":[],"action_items":[],)"
    R"("insights_sent_at":null,"accepted_insights":[]})";

// Gives every field a value other than its default and each list one element, so a field lost in
// writing or reading makes the round trip comparison fail. A field added to InferredDoc needs a
// value here to get the same cover.
InferredDoc full_doc() {
  InferredDoc doc;
  doc.version = 1;
  doc.created_at = "2026-03-05T14:07:09Z";
  doc.provider = "openai";
  doc.model = "gpt-4o";
  doc.truncated = true;
  doc.dropped_no_evidence = 2;
  doc.title = InferredField{"Weekly sync", "pending"};
  doc.meeting_type = InferredField{"standup", "applied"};
  doc.speaker_names = {{"S1", "Speaker 1", "Ada", "pending"}};
  doc.decisions = {{"d1", "Ship it", "we ship on Friday", "applied"}};
  doc.action_items = {{"a1", "Write notes", "I will write the notes", "dismissed"}};
  doc.insights_sent_at = "2026-03-05T15:00:00Z";
  doc.accepted_insights = {{"meeting_decision", "Ship it", "we ship on Friday"}};
  return doc;
}

TEST(InferredDocTest, EmptyFormsDecodeToTheDefaultDocument) {
  // Each top-level field has a default, in the array form too, where the elements may stop early.
  // That is why an empty array is as good as an empty object, and why the surrounding whitespace
  // does not matter.
  for (const char* text : {"{}", "[]", " [ ] \n"}) {
    auto doc = inferred_doc_from_json(text);
    ASSERT_TRUE(doc) << text << ": " << doc.error();
    EXPECT_EQ(*doc, InferredDoc{}) << text;
    EXPECT_EQ(serialize_inferred_doc(*doc), kEmptyDocText);
  }
  // Array elements fill fields in declaration order, so the single 2 lands in version and all
  // other fields keep their defaults.
  auto v2 = inferred_doc_from_json("[2]");
  ASSERT_TRUE(v2) << v2.error();
  InferredDoc expected;
  expected.version = 2;
  EXPECT_EQ(*v2, expected);
}

TEST(InferredDocTest, ColumnTextKeepsDeclarationOrderAndRoundTrips) {
  InferredDoc doc = full_doc();
  std::string text = serialize_inferred_doc(doc);
  EXPECT_EQ(text,
            R"({"version":1,"created_at":"2026-03-05T14:07:09Z","provider":"openai",)"
            R"("model":"gpt-4o","truncated":true,"dropped_no_evidence":2,)"
            R"("title":{"text":"Weekly sync","status":"pending"},)"
            R"("meeting_type":{"text":"standup","status":"applied"},)"
            R"("speaker_names":[{"label":"S1","display":"Speaker 1","name":"Ada","status":"pending"}],)"
            R"("decisions":[{"id":"d1","text":"Ship it","evidence_quote":"we ship on Friday","status":"applied"}],)"
            R"("action_items":[{"id":"a1","text":"Write notes","evidence_quote":"I will write the notes","status":"dismissed"}],)"
            R"("insights_sent_at":"2026-03-05T15:00:00Z",)"
            R"("accepted_insights":[{"type":"meeting_decision","text":"Ship it","evidence_quote":"we ship on Friday"}]})");
  auto back = inferred_doc_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, doc);
}

TEST(InferredDocTest, ValueFormListsKeysSorted) {
  InferredDoc doc = full_doc();
  // Emptying two lists and two optionals shows three treatments in the value form: cleared lists
  // stay as [], the reset meeting_type loses its key, and the reset insights_sent_at becomes null.
  doc.action_items.clear();
  doc.speaker_names.clear();
  doc.meeting_type.reset();
  doc.insights_sent_at.reset();
  // Sorting applies inside nested records as well, so evidence_quote comes before id here,
  // although the column text starts the same record with id.
  EXPECT_EQ(json::to_text(inferred_doc_to_value(doc)),
            R"({"accepted_insights":[{"evidence_quote":"we ship on Friday","text":"Ship it","type":"meeting_decision"}],)"
            R"("action_items":[],"created_at":"2026-03-05T14:07:09Z",)"
            R"("decisions":[{"evidence_quote":"we ship on Friday","id":"d1","status":"applied","text":"Ship it"}],)"
            R"("dropped_no_evidence":2,"insights_sent_at":null,"model":"gpt-4o","provider":"openai",)"
            R"("speaker_names":[],"title":{"status":"pending","text":"Weekly sync"},"truncated":true,"version":1})");
}

TEST(InferredDocTest, NullTitleAndAbsentSentAtAreWrittenBack) {
  // An explicit null means the same as a missing key for these three fields. The title key
  // therefore does not survive a read and write, and the result equals the empty document's text.
  auto doc = inferred_doc_from_json(R"({"title":null,"meeting_type":null,"insights_sent_at":null})");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_FALSE(doc->title);
  EXPECT_EQ(serialize_inferred_doc(*doc), kEmptyDocText);
}

TEST(InferredDocTest, NestedRecordsTakeBothForms) {
  // Array and object records may be mixed within one list. The second decision gives its keys in
  // reverse order and carries an unknown nested value, which has to be skipped whole for the rest
  // of the object to be read.
  auto doc = inferred_doc_from_json(
      R"({"decisions":[["d1","Ship it","we ship","pending"],)"
      R"({"status":"pending","evidence_quote":"q","text":"t","id":"d2","extra":[1,{"a":2}]}],)"
      R"("title":["T","pending"],"accepted_insights":[["meeting_action_item","x","y"]]})");
  ASSERT_TRUE(doc) << doc.error();
  // Stops the test on a wrong count, since the plain indexing below would otherwise read past the
  // end of the vector.
  ASSERT_EQ(doc->decisions.size(), 2u);
  EXPECT_EQ(doc->decisions[0], (InferredItem{"d1", "Ship it", "we ship", "pending"}));
  EXPECT_EQ(doc->decisions[1], (InferredItem{"d2", "t", "q", "pending"}));
  EXPECT_EQ(doc->title, (InferredField{"T", "pending"}));
  EXPECT_EQ(doc->accepted_insights.at(0), (AcceptedInsight{"meeting_action_item", "x", "y"}));
}

TEST(InferredDocTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first row has 14 elements for 13 fields, so the final 5 is what trails. Defaults cover a
  // missing top-level key but not a null one: truncated, version and speaker_names all refuse
  // null. Nested records have no such defaults, so a short array gives a length error and an
  // absent key is named in the message.
  const Case cases[] = {
      {"[1,\"\",\"\",\"\",false,0,null,null,[],[],[],null,[],5]", "trailing characters"},
      {R"({"truncated":null})", "invalid type: null, expected a boolean"},
      {R"({"version":null})", "invalid type: null, expected u32"},
      {R"({"speaker_names":null})", "invalid type: null, expected a sequence"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"dropped_no_evidence":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"decisions":[["d1","t","q"]]})",
       "invalid length 3, expected struct InferredItem with 4 elements"},
      {R"({"decisions":[{"id":"d1","text":"t","evidence_quote":"q","status":"pending"},5]})",
       "invalid type: integer `5`, expected struct InferredItem"},
      {R"({"speaker_names":[{"label":"S1","name":"Ada","status":"pending"}]})",
       "missing field `display`"},
      {R"({"action_items":[{"id":"a1","text":"t","status":"pending"}]})",
       "missing field `evidence_quote`"},
      {R"({"title":{"text":null,"status":"pending"}})", "invalid type: null, expected a string"},
      {R"({"title":["T"]})", "invalid length 1, expected struct InferredField with 2 elements"},
      {R"({"accepted_insights":[["a","b"]]})",
       "invalid length 2, expected struct AcceptedInsight with 3 elements"},
      {R"({"decisions":[],"decisions":[]})", "duplicate field `decisions`"},
      {R"("doc")", "invalid type: string \"doc\", expected struct InferredDoc"},
      {"", "EOF while parsing a value"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto doc = inferred_doc_from_json(c.text);
    // An error exists only when decoding failed, so this must hold before the message is read.
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(without_position(doc.error()), c.error) << c.text;
  }
}

TEST(InferredDocTest, TripleSetSeesEachAcceptedInsightOnce) {
  std::vector<AcceptedInsight> stored = {{"meeting_decision", "Ship it", "we ship"},
                                         {"meeting_action_item", "Notes", "I write"}};
  StringTripleSet set;
  // Extending with an empty list is allowed and leaves the set as it was.
  extend_string_triple_set({}, set);
  EXPECT_TRUE(set.empty());
  extend_string_triple_set(stored, set);
  // The set keeps what earlier calls added, so passing the same two insights again must leave the
  // size at 2.
  extend_string_triple_set(stored, set);
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(set.count({"meeting_decision", "Ship it", "we ship"}));
  // The same text with another type or quote is another insight.
  EXPECT_FALSE(set.count({"meeting_action_item", "Ship it", "we ship"}));
  EXPECT_FALSE(set.count({"meeting_decision", "Ship it", "we ship!"}));
}

TEST(InferredDocTest, CapKeepsTheNewestInsights) {
  // Builds n insights whose texts d0, d1 and so on record their original position, which shows
  // later which end of the list was cut.
  auto make = [](int n) {
    std::vector<AcceptedInsight> list;
    for (int i = 0; i < n; ++i) list.push_back({"meeting_decision", "d" + std::to_string(i), "q"});
    return list;
  };
  auto list = make(50);
  // The return value is the number of entries removed. Fifty is exactly the limit, so nothing goes
  // and the order is unchanged.
  EXPECT_EQ(cap_accepted_insights(list), 0u);
  EXPECT_EQ(list, make(50));

  list = make(53);
  // 53 entries are 3 over the limit, so d0, d1 and d2 are dropped from the front and d3 becomes
  // the first. The list is changed in place.
  EXPECT_EQ(cap_accepted_insights(list), 3u);
  ASSERT_EQ(list.size(), kMaxAcceptedInsights);
  EXPECT_EQ(list.front().text, "d3");
  EXPECT_EQ(list.back().text, "d52");  // the one accepted last is kept
}

std::string insight(const std::string& type, const std::string& text, const std::string& quote) {
  return R"({"type":")" + type + R"(","text":")" + text + R"(","evidence_quote":")" + quote + R"("})";
}

TEST(AcceptedInsights, KeepsFiftyValidOnesTrimmed) {
  // Entries to be skipped come first: another type, a blank text, a quote holding just a no-break
  // space, missing fields, a number as text, and a bare 7. They must not use up any of the fifty
  // places, or item 49 would not be reached.
  std::string list = insight("meeting_note", "other type", "q") + "," + insight("meeting_decision", "   ", "q") +
                     "," + insight("meeting_decision", "t", "\\u00a0") + "," + R"({"type":"meeting_decision"})" +
                     "," + R"({"type":"meeting_decision","text":5,"evidence_quote":"q"})" + ",7,";
  for (int i = 0; i < 60; ++i) {
    list += (i ? "," : "") + insight(i % 2 ? "meeting_action_item" : "meeting_decision",
                                     " item " + std::to_string(i) + "\\t", "\\u2003quote " + std::to_string(i));
  }
  // Not an InferredDoc (a version as text), still read for its insights.
  const auto out = collect_accepted_insights(R"({"version":"x","accepted_insights":[)" + list + "]}");
  // Of the 60 valid entries the first fifty are kept, items 0 to 49. This is the opposite end from
  // cap_accepted_insights, which keeps the last ones.
  ASSERT_EQ(out.size(), 50u);
  EXPECT_EQ(json::to_text(out.front()), R"({"evidence_quote":"quote 0","text":"item 0","type":"meeting_decision"})");
  EXPECT_EQ(json::to_text(out.back()),
            R"({"evidence_quote":"quote 49","text":"item 49","type":"meeting_action_item"})");

  // No text, broken JSON, a missing key, a value that is not a list and a top level that is not an
  // object all give an empty result, with no error to handle.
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
