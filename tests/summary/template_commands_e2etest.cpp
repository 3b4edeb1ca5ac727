// The template commands of the real program, with a template file in its
// custom folder and user templates in its database.
#include <signal.h>

#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using quorvel::testing::RunningProgram;
using Reply = std::pair<int, std::string>;

TEST(TemplateCommandsE2E, FilesRowsAndTheSetupLog) {
  const fs::path home = quorvel::framework::testing::fresh_dir("templates-e2e");
  fs::create_directories(home / "config" / "brannoc" / "templates");
  std::ofstream(home / "config" / "brannoc" / "templates" / "weekly.json")
      << R"({"name":"Weekly","description":"From a file","sections":[)"
         R"({"title":"Wins","instruction":"List wins","format":"list"}]})";
  RunningProgram program(home);
  ASSERT_TRUE(program.wait_for_ipc()) << program.log();
  ASSERT_EQ(program.call("initialize_fresh_database").first, 200) << program.log();

  // templateJson is a string holding JSON, so the inner quotes are escaped once more, and the
  // backslashes stay as written because the literal is raw.
  const std::string body =
      R"({"templateJson":"{\"name\":\"Retro\",\"description\":\"d\",\"sections\":[)"
      R"({\"title\":\"Went well\",\"instruction\":\"List\",\"format\":\"list\"}]}"})";
  EXPECT_EQ(program.call("api_validate_template", body), (Reply{200, R"("Retro")"}));
  const Reply created = program.call("api_create_user_template", body);
  ASSERT_EQ(created.first, 200) << created.second;
  ASSERT_TRUE(created.second.starts_with(R"("user_retro_)")) << created.second;
  // The reply is a JSON string; cutting its first and last character leaves the bare id. The id
  // can go into the later JSON bodies unescaped because it holds only ASCII letters, digits and
  // underscores.
  const std::string id = created.second.substr(1, created.second.size() - 2);

  // The two templates the program comes with and the file come first in id order, then the
  // database row. Only that row has is_user true.
  EXPECT_EQ(program.call("api_list_templates"),
            (Reply{200, R"([{"id":"daily_standup","name":"Daily Standup","description":"Time-boxed daily updates )"
                        R"(for engineering/product teams.","is_user":false},{"id":"standard_meeting","name":)"
                        R"("Standard Meeting Notes","description":"A standard template for general meetings, )"
                        R"(focusing on key outcomes and actions.","is_user":false},{"id":"weekly","name":"Weekly",)"
                        R"("description":"From a file","is_user":false},{"id":")" +
                            id + R"(","name":"Retro","description":"d","is_user":true}])"}));
  EXPECT_EQ(program.call("api_get_template_details", R"({"templateId":"weekly"})"),
            (Reply{200, R"({"id":"weekly","name":"Weekly","description":"From a file","sections":["Wins"]})"}));
  EXPECT_EQ(program.call("api_get_template_details", R"({"templateId":")" + id + R"("})"),
            (Reply{200, R"({"id":")" + id + R"(","name":"Retro","description":"d","sections":["Went well"]})"}));

  // The update swaps name and section under the same id, so the id still says retro after the name
  // is Retro 2.
  const std::string renamed = R"({"templateId":")" + id +
                              R"(","templateJson":"{\"name\":\"Retro 2\",\"description\":\"d\",\"sections\":[)"
                              R"({\"title\":\"Next\",\"instruction\":\"Plan\",\"format\":\"paragraph\"}]}"})";
  EXPECT_EQ(program.call("api_update_user_template", renamed), (Reply{200, "null"}));
  const Reply users = program.call("api_list_user_templates");
  EXPECT_EQ(users.first, 200);
  // Only the start is compared, since created_at and what follows vary with the run.
  EXPECT_TRUE(users.second.starts_with(R"([{"id":")" + id + R"(","name":"Retro 2","description":"d","sections":[)"
                                       R"({"title":"Next","instruction":"Plan","format":"paragraph"}],"created_at":")"))
      << users.second;
  // A template from a custom file gets the same refusal as a compiled-in one, as its id lacks the
  // user_ prefix.
  EXPECT_EQ(program.call("api_delete_user_template", R"({"templateId":"weekly"})"),
            (Reply{400, R"("Template 'weekly' is built-in and cannot be deleted")"}));
  EXPECT_EQ(program.call("api_delete_user_template", R"({"templateId":")" + id + R"("})"), (Reply{200, "null"}));
  // The second delete finds no row, so a repeated delete is an error and not a silent success.
  EXPECT_EQ(program.call("api_delete_user_template", R"({"templateId":")" + id + R"("})"),
            (Reply{400, R"("User template ')" + id + R"(' not found")"}));

  kill(program.pid(), SIGTERM);
  EXPECT_EQ(program.wait_exit(), 0);
  const std::string log = program.log();
  const char* dir = std::getenv("QUORVEL_TEST_BINARY_DIR");
  // canonical makes the folder absolute and resolves links, to match the path the program logs; it
  // throws if the folder does not exist. templates is added afterwards and so is not resolved.
  const std::string shipped = "\"" + (fs::canonical(dir ? dir : ".") / "templates").string() + "\"";
  const auto initializing = log.find("Initializing bundled templates directory...");
  const auto setting = log.find("Setting bundled templates directory to: " + shipped);
  const auto set = log.find("Bundled templates directory set to: " + shipped);
  // These checks must stand beside the order checks: npos is the largest value, so a missing last
  // line would still pass as being later.
  EXPECT_NE(initializing, std::string::npos) << log;
  EXPECT_NE(setting, std::string::npos) << log;
  EXPECT_NE(set, std::string::npos) << log;
  EXPECT_LT(initializing, setting);
  EXPECT_LT(setting, set);
}

}  // namespace
