/*
 * Tests creating, checking, changing, deleting and listing templates against a database and a
 * temporary folder tree. Some tests call the functions directly with env_, whose clock is fixed,
 * and others send a command name and JSON arguments through the dispatcher to see the reply a
 * caller gets. Rows are then read back with SQL to show what was or was not stored. Templates from
 * files and compiled-in ones are read-only here, while those in the user_templates table can
 * change.
 */
#include "summary/template_commands.h"

#include <fstream>

#include <gtest/gtest.h>

#include "base/log.h"
#include "shell/dispatch_harness.h"
#include "summary/repo_commands_fixture.h"
#include "summary/templates/loader.h"
#include "support/log_expect.h"

namespace quorvel::summary {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;

// Builds a template with two sections, only the first of which has an item_format. The texts are
// spliced in without escaping, so they must not contain quotes or backslashes. An empty
// first_title gives a template that parses but fails validation.
std::string template_json(const std::string& name, const std::string& first_title = "Agenda") {
  return R"({"name":")" + name + R"(","description":"Weekly team sync","sections":[)" R"({"title":")" +
         first_title + R"(","instruction":"List topics","format":"list","item_format":"| a |"},)" +
         R"({"title":"Notes","instruction":"Write","format":"paragraph"}]})";
}

// The JSON arguments of a command.
std::string args(std::initializer_list<std::pair<std::string, std::string>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // The opening brace alone makes the size 1, so the comma is left out before the first member.
    if (out.size() > 1) out += ",";
    out += json::to_text(key) + ":" + json::to_text(value);
  }
  return out + "}";
}

// A migrated database file, template folders under the same root, a fixed
// clock, and the commands reached through the dispatcher.
class TemplateCommandsTest : public testing::RepoCommandsTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    paths_ = platform::FixedPaths::under(dir_.path() / "home");
    // No test here creates this folder, so listings draw on the compiled-in templates, the custom
    // folder and the table. The setting lives outside the fixture and is therefore made anew for
    // each test.
    set_resource_templates_dir(dir_.path() / "shipped");
    env_.paths = &paths_;
    // A clock that stands still makes ids predictable and lets several creations fall in the same
    // millisecond.
    env_.unix_millis = [] { return uint64_t{1700000000123}; };
  }
  void put_custom(const std::string& id, const std::string& bytes) {
    fs::create_directories(*paths_.config / "templates");
    std::ofstream(*paths_.config / "templates" / (id + ".json"), std::ios::binary) << bytes;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (const auto& item : list_template_items(pool(), env_)) {
      out.push_back(item.id + (item.is_user ? " (user) " : " ") + item.name);
    }
    return out;
  }
  std::string create(const std::string& json) {
    auto id = create_user_template_from_json(pool(), env_, json);
    return id ? *id : "error: " + id.error();
  }

  // Declared before env_, which holds a pointer to it, and so destroyed after it.
  platform::FixedPaths paths_;
  TemplateCommandEnv env_;
};

// All three names become the slug weekly_sync. The first takes the plain id, the second gets _x
// added, and the third finds that one taken as well: there is a single retry, so the creation
// fails and two rows remain.
TEST_F(TemplateCommandsTest, CreateInOneMillisecondClashesOnceThenFails) {
  EXPECT_EQ(create(template_json("  Weekly Sync!  ")), "user_weekly_sync_1700000000123");
  EXPECT_EQ(create(template_json("weekly sync")), "user_weekly_sync_1700000000123_x");
  EXPECT_TRUE(create(template_json("Weekly-Sync"))
                  .starts_with("error: Failed to create user template 'user_weekly_sync_1700000000123_x': "));
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM user_templates"), 2);
  EXPECT_EQ(scalar<std::string>("SELECT name FROM user_templates WHERE id = 'user_weekly_sync_1700000000123'"),
            "  Weekly Sync!  ");
  // Both rows hold the same sections, so LIMIT 1 needs no ORDER BY. The second section shows that
  // an absent item_format is left out and not stored as null.
  EXPECT_EQ(scalar<std::string>("SELECT sections_json FROM user_templates LIMIT 1"),
            R"([{"title":"Agenda","instruction":"List topics","format":"list","item_format":"| a |"},)"
            R"({"title":"Notes","instruction":"Write","format":"paragraph"}])");
}

TEST_F(TemplateCommandsTest, InvalidTemplatesAreRefusedAndNothingIsStored) {
  const std::string bad = template_json("Weekly", "");
  EXPECT_EQ(create(bad), "error: Section 0 has empty title");
  EXPECT_EQ(call("api_validate_template", args({{"templateJson", bad}})),
            err("Section 0 has empty title"));
  EXPECT_TRUE(call("api_validate_template", R"({"templateJson":"{\"name\":"})")
                  .body.starts_with("Failed to parse template JSON: "));
  EXPECT_EQ(call("api_validate_template",
                 args({{"templateJson", template_json("Weekly")}})),
            ok(R"("Weekly")"));
  const std::string id = create(template_json("Weekly"));
  EXPECT_EQ(call("api_update_user_template",
                 args({{"templateId", id}, {"templateJson", bad}})),
            err("Section 0 has empty title"));
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM user_templates"), 1);
  EXPECT_EQ(scalar<std::string>("SELECT name FROM user_templates"), "Weekly");
}

TEST_F(TemplateCommandsTest, OnlyUserTemplatesChange) {
  const std::string body = template_json("Anything");
  // Nothing named weekly exists in this test, yet the answer is built-in and not missing: an id
  // without the user_ prefix is refused whether or not it exists. User_x shows that the prefix is
  // case-sensitive, and the empty id is refused too.
  for (const std::string id : {"standard_meeting", "daily_standup", "weekly", "User_x", ""}) {
    EXPECT_EQ(call("api_update_user_template",
                   args({{"templateId", id}, {"templateJson", body}})),
              err("Template '" + id + "' is built-in and cannot be edited"));
    EXPECT_EQ(call("api_delete_user_template", args({{"templateId", id}})),
              err("Template '" + id + "' is built-in and cannot be deleted"));
  }
  EXPECT_EQ(call("api_update_user_template",
                 args({{"templateId", "user_x"}, {"templateJson", body}})),
            err("User template 'user_x' not found"));
  EXPECT_EQ(call("api_delete_user_template", R"({"templateId":"user_x"})"),
            err("User template 'user_x' not found"));

  const std::string id = create(template_json("Weekly"));
  EXPECT_EQ(call("api_update_user_template",
                 args({{"templateId", id}, {"templateJson", template_json("Renamed")}})),
            ok("null"));
  EXPECT_EQ(scalar<std::string>("SELECT id || ' ' || name FROM user_templates"), id + " Renamed");
  EXPECT_EQ(call("api_delete_user_template", args({{"templateId", id}})), ok("null"));
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM user_templates"), 0);
  EXPECT_EQ(call("api_delete_user_template", R"({"templateId":5})").ok, false);
}

TEST_F(TemplateCommandsTest, ListsAndDetails) {
  put_custom("weekly", template_json("Weekly file"));
  put_custom("user_file", template_json("File named like a user id"));
  // user_file is both a file and a row, and user_bad has sections that do not parse. The differing
  // updated_at values fix the order of the rows, newest first.
  sql("INSERT INTO user_templates (id, name, description, sections_json, updated_at) VALUES "
      "('user_a', 'A', 'd', '[{\"title\":\"T\",\"instruction\":\"I\",\"format\":\"list\"}]', '2026-01-01'),"
      "('user_b', 'B', 'd', '[]', '2026-02-01'),"
      "('user_file', 'User row', 'd', '[]', '2026-03-01'),"
      "('user_bad', 'Bad', 'd', 'not json', '2026-04-01');");
  log::ScopedCapture logs;
  EXPECT_EQ(listed(), (std::vector<std::string>{"daily_standup Daily Standup",
                                                "standard_meeting Standard Meeting Notes",
                                                "user_file File named like a user id", "weekly Weekly file",
                                                "user_b (user) B", "user_a (user) A"}));
  EXPECT_TRUE(logged(logs, "Skipping user template 'user_bad' with invalid sections JSON: "));
  // Four templates from files or compiled in, plus user_b and user_a: the file hides the user_file
  // row, and user_bad is skipped.
  EXPECT_TRUE(logged(logs, "Found 6 available templates"));

  auto details = [&](const std::string& id) {
    auto d = template_details(pool(), env_, id);
    return d ? template_details_to_json(*d) : "error: " + d.error();
  };
  EXPECT_EQ(details("weekly"),
            R"({"id":"weekly","name":"Weekly file","description":"Weekly team sync","sections":["Agenda","Notes"]})");
  // The row answers here although the listing shows the file, so for this id the details prefer
  // the table.
  EXPECT_EQ(details("user_file"), R"({"id":"user_file","name":"User row","description":"d","sections":[]})");
  EXPECT_EQ(details("standard_meeting"),
            R"({"id":"standard_meeting","name":"Standard Meeting Notes","description":"A standard template for )"
            R"(general meetings, focusing on key outcomes and actions.","sections":["Summary","Key Decisions",)"
            R"("Action Items","Discussion Highlights"]})");
  EXPECT_TRUE(details("user_bad").starts_with("error: Stored user template 'user_bad' has invalid sections JSON: "));
  // The hint lists ids from files and the compiled-in set; user_file is there because of its file,
  // while user_a and user_b are absent.
  EXPECT_EQ(details("nope"), "error: Template 'nope' not found. Available templates: daily_standup, "
                             "standard_meeting, user_file, weekly");

  // This command reads the table alone, so the user_file row reappears. created_at was left to the
  // database at insert and has to be read back.
  EXPECT_EQ(call("api_list_user_templates", "{}").body,
            R"([{"id":"user_file","name":"User row","description":"d","sections":[],"created_at":")" +
                scalar<std::string>("SELECT created_at FROM user_templates WHERE id = 'user_file'") +
                R"(","updated_at":"2026-03-01"},{"id":"user_b","name":"B","description":"d","sections":[],)"
                R"("created_at":")" +
                scalar<std::string>("SELECT created_at FROM user_templates WHERE id = 'user_b'") +
                R"(","updated_at":"2026-02-01"},{"id":"user_a","name":"A","description":"d","sections":[)"
                R"({"title":"T","instruction":"I","format":"list"}],"created_at":")" +
                scalar<std::string>("SELECT created_at FROM user_templates WHERE id = 'user_a'") +
                R"(","updated_at":"2026-01-01"}])");
}

TEST_F(TemplateCommandsTest, UnreadableTableStillListsBuiltIns) {
  sql("DROP TABLE user_templates;");
  log::ScopedCapture logs;
  EXPECT_EQ(listed(), (std::vector<std::string>{"daily_standup Daily Standup",
                                                "standard_meeting Standard Meeting Notes"}));
  EXPECT_TRUE(logged(logs, "Failed to list user templates (showing built-ins only): Failed to list user templates: "));
  auto user = call("api_list_user_templates", "{}");
  EXPECT_FALSE(user.ok);
  EXPECT_TRUE(user.body.starts_with("Failed to list user templates: ")) << user;
  // Creation looks for an existing id before it inserts, so the missing table already stops that
  // check.
  EXPECT_TRUE(create(template_json("Weekly")).starts_with("error: Failed to check user template 'user_weekly_"));
}

TEST_F(TemplateCommandsTest, CommandsNeedTheDatabase) {
  shell::testing::DispatchHarness no_database;
  EXPECT_FALSE(no_database.call("api_list_templates", "{}").ok);
  // Validation only needs its argument, so it works without a database.
  EXPECT_EQ(no_database.call("api_validate_template", args({{"templateJson", template_json("Weekly")}})),
            ok(R"("Weekly")"));
}

}  // namespace
}  // namespace quorvel::summary
