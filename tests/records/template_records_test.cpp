/*
 * Checks the JSON forms of templates: a whole template is decoded, a list of sections goes both
 * ways, and list items, user templates and details are written as replies. Comparisons are on
 * exact text or whole records, so key order and omitted keys count. The two decoders share one
 * error table, in which a flag picks the decoder to run.
 */
#include "records/template_records.h"

#include <gtest/gtest.h>

#include "support/decode_error.h"

namespace quorvel::summary {
namespace {

using quorvel::testing::without_position;

TEST(TemplateRecordsTest, TemplateDecodes) {
  // The unknown version key is ignored. The third section uses the array form, where each position
  // stands for a field, so an absent item_format needs an explicit null to let the last element
  // land in example_item_format.
  auto t = template_from_json(
      R"({"name":"Standup","description":"Daily","version":2,"sections":[)"
      R"({"title":"Blockers","instruction":"List blockers","format":"list",)"
      R"("item_format":"| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |"},)"
      R"({"title":"Notes","instruction":"Summarise","format":"paragraph","item_format":null},)"
      R"(["Next","Plan","list",null,"| a |"]]})");
  ASSERT_TRUE(t) << t.error();
  EXPECT_EQ(t->name, "Standup");
  ASSERT_EQ(t->sections.size(), 3u);
  // The \\n in the raw input is a JSON escape, so the decoded layout holds a real line break, as
  // this ordinary literal does.
  EXPECT_EQ(t->sections[0].item_format, "| **Owner** | **Blocker** | Impact |\n| --- | --- | --- |");
  EXPECT_FALSE(t->sections[0].example_item_format);
  EXPECT_FALSE(t->sections[1].item_format);
  EXPECT_EQ(t->sections[2], (TemplateSection{"Next", "Plan", "list", std::nullopt, "| a |"}));

  // Empty strings and an empty list are accepted as values; the decoder checks that the keys are
  // there, not that they have content.
  auto no_sections = template_from_json(R"({"name":"","description":"","sections":[]})");
  ASSERT_TRUE(no_sections) << no_sections.error();
  EXPECT_TRUE(no_sections->sections.empty());
}

TEST(TemplateRecordsTest, SectionsLeaveOutLayoutsWithoutValue) {
  // One section has neither layout, one has just item_format and one just example_item_format, so
  // a mix-up of the two optional fields would show in the text.
  std::vector<TemplateSection> sections = {
      {"Summary", "Write \"it\"", "paragraph", std::nullopt, std::nullopt},
      {"Actions", "List", "list", "| a |", std::nullopt},
      {"Risks", "List", "list", std::nullopt, "| b |"},
  };
  std::string text = template_sections_to_json(sections);
  EXPECT_EQ(text,
            R"([{"title":"Summary","instruction":"Write \"it\"","format":"paragraph"},)"
            R"({"title":"Actions","instruction":"List","format":"list","item_format":"| a |"},)"
            R"({"title":"Risks","instruction":"List","format":"list","example_item_format":"| b |"}])");
  // Since a left-out key reads back as absent, dropping the empty layouts loses nothing and the
  // sections compare equal.
  auto back = template_sections_from_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sections);
  EXPECT_EQ(template_sections_to_json({}), "[]");
  auto empty = template_sections_from_json(" [] \n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->empty());
}

TEST(TemplateRecordsTest, DecodeErrors) {
  struct Case {
    const char* text;
    bool sections_only;
    const char* error;
  };
  // An array section must have all five elements even though the last two fields are optional, so
  // three give a length error, whereas an object may omit both layouts, as the trailing characters
  // row does. A map in place of a list is refused, both for sections inside a template and at the
  // top level.
  const Case cases[] = {
      {R"({"name":"n","sections":[]})", false, "missing field `description`"},
      {R"({"name":"n","description":"d","sections":{}})", false, "invalid type: map, expected a sequence"},
      {R"({"name":"n","description":"d","sections":[["t","i","list"]]})", false,
       "invalid length 3, expected struct TemplateSection with 5 elements"},
      {R"({"name":"n","description":"d","sections":[{"title":"t","format":"list"}]})", false,
       "missing field `instruction`"},
      {R"(["n","d"])", false, "invalid length 2, expected struct Template with 3 elements"},
      {R"([{"title":"t","instruction":"i","format":"list"}] x)", true, "trailing characters"},
      {R"({"title":"t","instruction":"i","format":"list"})", true, "invalid type: map, expected a sequence"},
      {R"([{"title":"t","instruction":"i","format":5}])", true, "invalid type: integer `5`, expected a string"},
      {R"([{"title":"t","instruction":"i","format":"list","title":"u"}])", true, "duplicate field `title`"},
  };
  for (const auto& c : cases) {
    // Just the chosen decoder runs, because the conditional operator evaluates one branch. The
    // error is copied into a string, so it outlives the temporary result it came from.
    std::string error = c.sections_only ? template_sections_from_json(c.text).error()
                                        : template_from_json(c.text).error();
    EXPECT_EQ(without_position(error), c.error) << c.text;
  }
}

TEST(TemplateRecordsTest, ListItems) {
  EXPECT_TRUE(collect_template_list_items({}).empty());
  // The collector takes id, name and description and marks each item as not a user template.
  auto items = collect_template_list_items({{"standard_meeting", "Standard Meeting", "General notes"},
                                            {"daily_standup", "Daily Standup", "Standup notes"}});
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (TemplateListItem{"standard_meeting", "Standard Meeting", "General notes", false}));
  EXPECT_EQ(items[1], (TemplateListItem{"daily_standup", "Daily Standup", "Standup notes", false}));
  // A user's own template is added by the caller with the flag set, after the collected ones, and
  // the writer keeps that order.
  items.push_back({"user_1", "Mine", "My own", true});
  EXPECT_EQ(template_list_items_to_json(items),
            R"([{"id":"standard_meeting","name":"Standard Meeting","description":"General notes","is_user":false},)"
            R"({"id":"daily_standup","name":"Daily Standup","description":"Standup notes","is_user":false},)"
            R"({"id":"user_1","name":"Mine","description":"My own","is_user":true}])");
}

TEST(TemplateRecordsTest, UserTemplateAndDetailsReplies) {
  UserTemplate user{"user_1", "Mine", "d", {{"T", "I", "string", std::nullopt, std::nullopt}},
                    "2026-01-01 10:00:00", "2026-01-02 11:00:00"};
  // Sections inside a user template follow the same rule as the standalone list: layouts without a
  // value leave no key. The two times are passed through as the texts they were given.
  EXPECT_EQ(user_templates_to_json({user}),
            R"([{"id":"user_1","name":"Mine","description":"d",)"
            R"("sections":[{"title":"T","instruction":"I","format":"string"}],)"
            R"("created_at":"2026-01-01 10:00:00","updated_at":"2026-01-02 11:00:00"}])");
  EXPECT_EQ(user_templates_to_json({}), "[]");
  // Here sections is a plain list of strings, not of section records, and an empty list is still
  // written as [].
  EXPECT_EQ(template_details_to_json({"daily_standup", "Daily", "d", {"Yesterday", "Today"}}),
            R"({"id":"daily_standup","name":"Daily","description":"d","sections":["Yesterday","Today"]})");
  EXPECT_EQ(template_details_to_json({"x", "X", "d", {}}),
            R"({"id":"x","name":"X","description":"d","sections":[]})");
}

}  // namespace
}  // namespace quorvel::summary
