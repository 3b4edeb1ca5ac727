// The page's tray icons and notifications through the real program, inside
// a private session bus where the test plays the desktop: a tray watcher
// with a panel's calls, and a notification service with a user who presses
// buttons and dismisses notifications.
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "json/json.h"
#include "support/fake_notification_server.h"
#include "support/private_session.h"
#include "support/program_events.h"
#include "support/running_program.h"
#include "support/temp_dir.h"
#include "support/tray_bus.h"
#include "support/wait.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using Answer = std::pair<int, std::string>;

// Tells the outer run from the inner one: the runner test starts the inner run, and the fixture's
// tests do their work only there.
constexpr quorvel::testing::PrivateSession kSession{"QUORVEL_TEST_DESKTOP_PLUGINS_SESSION"};
// A PNG signature followed by filler. The icon calls below store the bytes unchanged and give them
// a .png name, so no complete image is needed.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";


// Writes the bytes as a JSON array of decimal numbers, the form in which a page passes file
// contents. The loop variable is unsigned so that 0x89 becomes 137 and not a negative number;
// "\x89P" gives [137,80].
std::string byte_list(const std::string& bytes) {
  std::string out = "[";
  for (unsigned char b : bytes) out += (out.size() > 1 ? "," : "") + std::to_string(b);
  return out + "]";
}

// The lookup goes by prefix, so its result is compared with the whole name; a longer name that
// merely begins the same does not count.
bool on_bus(const std::string& name) { return bus_name_with_prefix(name) == name; }

TEST(DesktopPluginsRunner, RunsTheProgramOnAPrivateDesktop) {
  if (kSession.inside()) GTEST_SKIP() << "this is the inner run";
  // The dot in the filter keeps this runner out of the inner run, as its suite name goes on after
  // DesktopPlugins.
  kSession.run("DesktopPlugins.*");
}

// Starts a fresh program with its own home folder for each test and ends it afterwards, so ids,
// trays and notifications do not carry over. The tests themselves play the desktop side by
// creating a watcher or a notification service.
class DesktopPlugins : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kSession.inside()) GTEST_SKIP() << "runs inside the private session of DesktopPluginsRunner";
    // Consent, so the program's own test notification is shown.
    fs::create_directories(home_.path() / "config" / "brannoc");
    // The stream is a temporary, so the file is complete and closed at the end of this statement,
    // before the program starts.
    std::ofstream(home_.path() / "config" / "brannoc" / "notifications.json") << R"({"consent_given": true})";
    program_ = std::make_unique<RunningProgram>(home_.path());
    ASSERT_TRUE(program_->wait_for_ipc()) << program_->log();
    events_ = std::make_unique<ProgramEvents>(program_->ipc_file());
    // Waits until the listener is connected, because an event sent earlier would be missing from
    // the payloads the tests compare.
    ASSERT_TRUE(events_->wait_listening());
  }
  void TearDown() override {
    // TearDown runs even when SetUp has skipped the test, and then there is no program to stop.
    if (!program_) return;
    events_.reset();
    // The listener is gone before the signal is sent. The program must then end by itself with
    // status 0, which makes an orderly shutdown part of each test.
    kill(program_->pid(), SIGTERM);
    EXPECT_EQ(program_->wait_exit(), 0) << program_->log();
  }

  // Adds the plugin: prefix, so "tray|new" is sent as "plugin:tray|new". The program's own
  // commands have no such prefix and go through program_->call directly.
  Answer call(const std::string& command, const std::string& body = "{}") {
    return program_->call("plugin:" + command, body, std::chrono::seconds(60));
  }
  // A handler passed as "__CHANNEL__:7" receives its messages as events of that name, so
  // channel(7) returns what has arrived for it so far.
  std::vector<std::string> channel(int id) const { return events_->payloads("__CHANNEL__:" + std::to_string(id)); }

  // Declared first and so destroyed last: the home folder outlasts the program and the event
  // listener that use it.
  TempDir home_{"desktop-plugins"};
  std::unique_ptr<RunningProgram> program_;
  std::unique_ptr<ProgramEvents> events_;
};

TEST_F(DesktopPlugins, APageTrayIsAnItemOfItsOwnUntilThePageRemovesIt) {
  // Created when the program is already running, so the program's own item also has to register
  // with a watcher that appears late.
  TrayWatcher watcher;
  auto made = call("tray|new",
                   R"({"options":{"id":"page","tooltip":"Page","title":"3","showMenuOnLeftClick":false,)"
                   R"("icon":{"rgba":[1,2,3,255,4,5,6,128],"width":2,"height":1}},"handler":"__CHANNEL__:7"})");
  ASSERT_EQ(made.first, 200) << made.second;
  auto answer = json::parse(made.second).value();
  ASSERT_EQ(answer.as_array().size(), 2u);
  // The answer is a pair of resource id and tray id. Later changes name the tray by the first,
  // while lookup and removal by id use the second.
  const std::string rid = std::to_string(answer.as_array()[0].as_u64());
  EXPECT_EQ(answer.as_array()[1], json::Value("page"));
  // Puts the rid in front of the remaining members, which are given without braces and must not be
  // empty, or the comma would be left dangling. A rest of "title":null becomes
  // {"rid":N,"title":null}.
  auto rid_call = [&](const std::string& command, const std::string& rest) {
    return call("tray|" + command, R"({"rid":)" + rid + "," + rest + "}");
  };

  // The program's own item and the page's.
  auto registrations = watcher.wait_for_registrations(2);
  ASSERT_EQ(registrations.size(), 2u);
  std::string service;
  // The two items may register in either order, so the page's one is found by its Id property and
  // not by position.
  for (const auto& r : registrations)
    if (TrayClient(r.service).string_property("Id") == "page") service = r.service;
  ASSERT_FALSE(service.empty());
  TrayClient client(service);
  // The names shift on the way to the bus: the page's tooltip appears as Title and its title as
  // the label.
  EXPECT_EQ(client.string_property("Title"), "Page");
  EXPECT_EQ(client.string_property("XAyatanaLabel"), "3");
  EXPECT_EQ(client.string_property("ItemIsMenu"), "false");
  EXPECT_EQ(client.string_property("Status"), "Active");
  auto pixmap = client.icon();
  ASSERT_EQ(pixmap.size(), 1u);
  EXPECT_EQ(pixmap[0].width, 2);
  EXPECT_EQ(pixmap[0].height, 1);
  // The page sends RGBA and the bus wants ARGB, so the alpha byte moves to the front of each
  // pixel: 1,2,3,255 becomes 255,1,2,3 and 4,5,6,128 becomes 128,4,5,6.
  EXPECT_EQ(pixmap[0].argb, (std::vector<unsigned char>{255, 1, 2, 3, 128, 4, 5, 6}));

  // A left click on the icon reaches the page's channel.
  GVariant* clicked = client.call("/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                                  g_variant_new("(ii)", 10, 20));
  ASSERT_NE(clicked, nullptr);
  g_variant_unref(clicked);
  EXPECT_TRUE(wait_until([&] { return !channel(7).empty(); }));
  // Comparing the whole list also proves that one click sends one event. The coordinates given to
  // Activate serve as the position and as the corner of a rectangle of size zero.
  EXPECT_EQ(channel(7), std::vector<std::string>{
                            R"({"button":"Left","buttonState":"Up","id":"page","position":{"x":10,"y":20},)"
                            R"("rect":{"position":{"Physical":{"x":10,"y":20}},"size":{"Physical":{"height":0,)"
                            R"("width":0}}},"type":"Click"})"});

  // An image file's bytes become a file the desktop reads, in the default
  // folder, then in the page's; a new icon takes the place of the old file.
  EXPECT_EQ(rid_call("set_icon", R"("icon":)" + byte_list(kPng)), (Answer{200, "null"}));
  const fs::path first_file = client.string_property("IconName");
  EXPECT_EQ(first_file.parent_path(), program_->data_home().parent_path() / "run/ai.vindrel.quorvel/tray-icons");
  EXPECT_EQ(first_file.extension(), ".png");
  EXPECT_EQ(RunningProgram::read_file(first_file), kPng);
  // Only the owner may read or write the icon file.
  EXPECT_EQ(fs::status(first_file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // An icon is offered either as pixels or as a file name; once a file is set, the earlier pixels
  // must be gone.
  EXPECT_TRUE(client.icon().empty());
  // The folder does not exist yet, so storing the next icon there also shows that the program
  // creates it.
  const fs::path chosen = home_.path() / "icons";
  const fs::path given = home_.path() / "given.png";
  std::ofstream(given, std::ios::binary) << kPng;
  EXPECT_EQ(rid_call("set_temp_dir_path", R"("path":)" + json_string(chosen.native())), (Answer{200, "null"}));
  EXPECT_EQ(rid_call("set_icon", R"("icon":)" + json_string(given.native())), (Answer{200, "null"}));
  const fs::path second_file = client.string_property("IconName");
  // An icon given by path is copied: the name on the bus lies in the chosen folder and not at the
  // given path. The file in the old folder is deleted even though the folder has changed in
  // between.
  EXPECT_EQ(second_file.parent_path(), chosen);
  EXPECT_EQ(RunningProgram::read_file(second_file), kPng);
  EXPECT_FALSE(fs::exists(first_file));

  EXPECT_EQ(rid_call("set_title", R"("title":null)"), (Answer{200, "null"}));
  EXPECT_EQ(client.string_property("XAyatanaLabel"), "");
  EXPECT_EQ(rid_call("set_visible", R"("visible":false)"), (Answer{200, "null"}));
  // Hiding the icon changes its status but leaves the item on the bus; only removal takes it off.
  EXPECT_EQ(client.string_property("Status"), "Passive");
  EXPECT_EQ(rid_call("set_show_menu_on_left_click", R"("onLeft":true)"), (Answer{200, "null"}));
  EXPECT_EQ(client.string_property("ItemIsMenu"), "true");
  EXPECT_EQ(rid_call("set_menu", R"("menu":null)"), (Answer{200, "null"}));

  struct Case {
    std::string command, body;
    std::string error_part;
  };
  // The first case needs the tray page to exist still, so this table has to come before the
  // removal. The pixel case gives 3 bytes for a 1 by 1 image, which needs 1*1*4 = 4, and 256 is
  // the first number that does not fit a byte.
  const Case refused[] = {
      {"tray|new", R"({"options":{"id":"page"}})", "a tray icon with id 'page' exists already"},
      {"tray|new", R"({"options":{"icon":{"rgba":[1,2,3],"width":1,"height":1}}})", "4 bytes for each pixel"},
      {"tray|new", R"({"options":{"icon":[1,2,3]}})", "neither a PNG nor an ICO file"},
      {"tray|new", R"({"options":{"icon":[256]}})", "expected bytes (0-255)"},
      {"tray|new", R"({"options":{"tempDirPath":"relative/icons"}})", "expected an absolute path"},
      {"tray|new", R"({"options":{"icon":"/nonexistent/icon.png"}})", "is no image file"},
      {"tray|set_icon", R"({"rid":)" + rid + R"(,"icon":{"width":1}})", "expected RGBA pixels"},
      {"tray|set_menu", R"({"rid":)" + rid + R"(,"menu":[999,"Menu"]})", "resource id 999 is invalid"},
      {"tray|remove_by_id", R"({"id":"main-tray"})", "the tray icon 'main-tray' is the program's own"},
      {"tray|set_icon_as_template", R"({"rid":)" + rid + R"(,"asTemplate":true})", "exists only on macOS"},
  };
  for (const auto& c : refused) {
    auto [status, body] = call(c.command, c.body);
    EXPECT_EQ(status, 400) << c.command << " " << c.body;
    // The parts are looked for in the raw reply, which is JSON text, so the wording around them
    // may change freely.
    EXPECT_NE(body.find(c.error_part), std::string::npos) << c.command << " " << c.body << ": " << body;
  }
  // The program's own menu stays the program's.
  auto main_rid = call("tray|get_by_id", R"({"id":"main-tray"})").second;
  // The lookup's reply is the resource id as JSON text and can be spliced into the next body as it
  // stands. The same call with a null menu was accepted for the page's tray above.
  auto menu = call("tray|set_menu", R"({"rid":)" + main_rid + R"(,"menu":null})");
  EXPECT_EQ(menu.first, 400);
  EXPECT_NE(menu.second.find("its menu is the program's"), std::string::npos) << menu.second;

  // Removed: off the bus, its file gone, its id unknown; later changes fail.
  EXPECT_EQ(call("tray|remove_by_id", R"({"id":"page"})"), (Answer{200, "null"}));
  // The item leaves the bus on its own time, so this is polled and not checked once.
  EXPECT_TRUE(wait_until([&] { return !on_bus(service); }));
  EXPECT_FALSE(fs::exists(second_file));
  EXPECT_EQ(call("tray|get_by_id", R"({"id":"page"})"), (Answer{200, "null"}));
  // The old resource id is still recognised after removal and gives an error of its own, whereas
  // looking up or removing the id page again just answers null.
  EXPECT_EQ(rid_call("set_title", R"("title":"x")"), (Answer{400, R"("the tray icon was removed")"}));
  EXPECT_EQ(call("tray|remove_by_id", R"({"id":"page"})"), (Answer{200, "null"}));
  // The program's own icon is still there.
  EXPECT_EQ(registrations.size(), 2u);
  EXPECT_TRUE(on_bus(registrations[0].service == service ? registrations[1].service : registrations[0].service));
}

TEST_F(DesktopPlugins, NotificationsAreKeptUntilClosedAndTheirButtonsAnswer) {
  FakeNotificationServer service(false);
  // The action type has to be registered before the notification that names it, as its buttons are
  // sent along with that notification.
  EXPECT_EQ(call("notification|register_action_types",
                 R"({"types":[{"id":"meeting","actions":[{"id":"join","title":"Join"},{"id":"later","title":"Later"}]}]})"),
            (Answer{200, "null"}));
  EXPECT_EQ(call("notification|register_listener", R"({"event":"actionPerformed","handler":"__CHANNEL__:21"})"),
            (Answer{200, "null"}));
  EXPECT_EQ(call("notification|register_listener", R"({"event":"notification","handler":"__CHANNEL__:22"})"),
            (Answer{200, "null"}));
  EXPECT_EQ(call("notification|notify", R"({"options":{"id":5,"title":"Standup","body":"in 5 minutes",)"
                                        R"("actionTypeId":"meeting","extra":{"room":"A"}}})"),
            (Answer{200, "null"}));
  EXPECT_EQ(call("notification|notify", R"({"options":{"title":"Second"}})"), (Answer{200, "null"}));
  auto calls = service.wait_for_calls(2);
  ASSERT_EQ(calls.size(), 2u);
  // The buttons travel as a flat list of alternating id and title, so two actions make four
  // strings.
  EXPECT_EQ(calls[0].actions, (std::vector<std::string>{"join", "Join", "later", "Later"}));
  EXPECT_TRUE(calls[1].actions.empty());

  const std::string standup =
      R"({"actionTypeId":"meeting","attachments":[],"body":"in 5 minutes","data":{},"extra":{"room":"A"},)"
      R"("groupSummary":false,"id":5,"title":"Standup"})";
  // The second notification was sent without an id and is given 1. Unset lists and objects appear
  // empty, while an unset body or action type is left out.
  const std::string second = R"({"attachments":[],"data":{},"extra":{},"groupSummary":false,"id":1,"title":"Second"})";
  // The list is in the order of sending and not of ids: 5 comes before 1.
  EXPECT_EQ(call("notification|get_active"), (Answer{200, "[" + standup + "," + second + "]"}));
  EXPECT_EQ(call("notification|get_pending"), (Answer{200, "[]"}));
  EXPECT_TRUE(wait_until([&] { return channel(22).size() == 2; }));
  EXPECT_EQ(channel(22), (std::vector<std::string>{standup, second}));

  // The user presses a button of one and dismisses the other.
  service.press(calls[0].id, "join");
  EXPECT_TRUE(wait_until([&] { return !channel(21).empty(); }));
  EXPECT_EQ(channel(21), std::vector<std::string>{R"({"actionId":"join","notification":)" + standup + "}"});
  service.dismiss(calls[1].id);
  // The dismissal reaches the program as a signal, hence the polling. The pressed notification is
  // still listed, because pressing a button does not close it here.
  EXPECT_TRUE(wait_until([&] { return call("notification|get_active") == Answer{200, "[" + standup + "]"}; }));

  // The same id again takes the place of the one on the screen.
  EXPECT_EQ(call("notification|notify", R"x({"options":{"id":5,"title":"Standup (moved)"}})x"), (Answer{200, "null"}));
  calls = service.wait_for_calls(3);
  ASSERT_EQ(calls.size(), 3u);
  // The desktop numbers notifications itself, so a repeated page id 5 must be translated to the
  // desktop's id of the first one.
  EXPECT_EQ(calls[2].replaces, calls[0].id);
  // The new notification replaces the old one whole: body, action type and extra are gone and not
  // carried over. The raw strings with an x delimiter are needed because the title contains a
  // parenthesis followed by a quote.
  EXPECT_EQ(call("notification|get_active"),
            (Answer{200, R"([{"attachments":[],"data":{},"extra":{},"groupSummary":false,"id":5,)"
                         R"x("title":"Standup (moved)"}])x"}));
  EXPECT_EQ(call("notification|remove_active", R"({"notifications":[{"id":5}]})"), (Answer{200, "null"}));
  // The replacement kept the desktop id of the first call, so that is the id being closed.
  EXPECT_EQ(service.closed(), std::vector<std::uint32_t>{calls[0].id});
  EXPECT_EQ(call("notification|get_active"), (Answer{200, "[]"}));

  // The program's own notifications are listed and closed as well; a cancel
  // without a list closes everything, one with unknown ids nothing.
  Answer ready;
  // The program's own notifications need its notification system, which may become ready some time
  // after IPC does.
  EXPECT_TRUE(wait_until([&] { return (ready = program_->call("is_notification_system_ready")).second == "true"; }));
  EXPECT_EQ(program_->call("show_test_notification"), (Answer{200, "null"}));
  EXPECT_EQ(call("notification|notify", R"({"options":{"title":"Third"}})"), (Answer{200, "null"}));
  // Calls are counted from the start of the test: three earlier ones, then the program's own at
  // index 3 and the page's at index 4.
  calls = service.wait_for_calls(5);
  ASSERT_EQ(calls.size(), 5u);
  auto active = json::parse(call("notification|get_active").second).value();
  ASSERT_EQ(active.as_array().size(), 2u);
  EXPECT_EQ(active.as_array()[0].find("title")->as_string(), "Quorvel");
  EXPECT_EQ(call("notification|cancel", R"({"notifications":[99]})"), (Answer{200, "null"}));
  // Cancelling an unknown id must leave the list unchanged to the last character.
  EXPECT_EQ(call("notification|get_active").second, json::to_text(active));
  EXPECT_EQ(call("notification|cancel"), (Answer{200, "null"}));
  // The closed list accumulates. calls[1] is absent since the user dismissed it and the program
  // never asked to close it.
  EXPECT_EQ(service.closed(), (std::vector<std::uint32_t>{calls[0].id, calls[3].id, calls[4].id}));
  EXPECT_EQ(call("notification|get_active"), (Answer{200, "[]"}));

  struct Case {
    std::string command, body;
    std::string error_part;
  };
  // 4294967296 is 2^32, one more than 32 bits can hold. The backslashes in the first error are
  // literal, because the reply is JSON text in which inner quotes are escaped.
  const Case refused[] = {
      {"notification|register_listener", R"({"event":"other","handler":"__CHANNEL__:1"})",
       R"(expected \"notification\" or \"actionPerformed\")"},
      {"notification|register_listener", R"({"event":"notification"})", "missing required key handler"},
      {"notification|register_action_types", R"({"types":[{"id":"t","actions":[{"id":"default","title":"D"}]}]})",
       "neither empty nor"},
      {"notification|register_action_types", R"({"types":[{"id":"t"}]})", "a list of `actions`"},
      {"notification|remove_active", R"({"notifications":[{"tag":"x"}]})", "32-bit `id`"},
      {"notification|notify", R"({"options":{"title":"t","id":4294967296}})", "`id` must be a 32-bit integer"},
      {"notification|create_channel", R"({"id":"c","name":"C"})", "exist only on Android"},
  };
  for (const auto& c : refused) {
    auto [status, body] = call(c.command, c.body);
    EXPECT_EQ(status, 400) << c.command << " " << c.body;
    EXPECT_NE(body.find(c.error_part), std::string::npos) << c.command << " " << c.body << ": " << body;
  }
}

}  // namespace
}  // namespace quorvel::testing
