// The built-in permission table in front of the real plugins, over the real
// IPC transport.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/app_context.h"
#include "framework/app.h"
#include "framework/app_harness.h"
#include "framework/plugins/dialog.h"
#include "framework/plugins/notification.h"
#include "framework/plugins/store.h"
#include "framework/plugins/updater.h"
#include "json/json.h"
#include "shell/lib.h"
#include "support/file_bytes.h"

namespace quorvel::config {
namespace {

using framework::testing::RunningApp;

// The text must be a JSON object that holds the key as a string, as ipc.json does for url and
// token.
std::string field(const std::string& json, const std::string& key) {
  auto value = json::parse(json).value();
  return value.as_object().find(key)->as_string();
}

// Builds the exact reply body, including the quotes around the JSON string, so that the tests can
// compare whole bodies.
std::string refused(const std::string& command) {
  return json::to_text(json::Value("Command " + command + " not allowed by ACL"));
}

// Builds an app from the real context with test doubles for dialogs and notifications, starts it,
// and talks to it over HTTP with the address and token it wrote to ipc.json. Each test gets a new
// app, so a window title set in one is not seen in the other.
class PermissionsOverIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = framework::testing::fresh_dir("acl") / "ai.vindrel.quorvel";
    std::filesystem::create_directories(dir);
    auto context = build_app_context();
    ASSERT_TRUE(context) << context.error();
    auto config = framework_config(*context, dir, {"quorvel"});
    // Port 0 lets the system pick a free one, so runs side by side do not collide. The actual
    // address is read from ipc.json further down.
    config.ipc_port = 0;

    // Counts how often the framework hands a call to the notification plugin.
    framework::Plugin notification =
        framework::plugins::notification_plugin(std::make_shared<platform::RecordingNotifier>());
    // The capture copies the original handler before the assignment replaces it; the new one
    // counts and then passes the call on. Calls refused by the permission table never get here,
    // which is what the counter is for.
    notification.on_invoke = [inner = notification.on_invoke, this](framework::AppHandle app, framework::Invoke inv) {
      ++notification_calls_;
      return inner(std::move(app), std::move(inv));
    };
    auto app = framework::Builder()
                   .plugin(std::move(notification))
                   .plugin(framework::plugins::store_plugin())
                   .plugin(framework::plugins::dialog_plugin(dialogs_))
                   .plugin(framework::plugins::updater_plugin())
                   .plugin(shell::process_plugin())
                   .invoke_handler([](framework::Invoke inv) {
                     // Returning false means the command is not this handler's, and app_pong then
                     // ends as "not found" and not as a refusal.
                     if (inv.command != "app_ping") return false;
                     inv.reply.resolve(R"("pong")");
                     return true;
                   })
                   .build(std::move(config));
    ASSERT_TRUE(app) << app.error();
    running_ = std::make_unique<RunningApp>(std::move(*app));
    // Can be read only once the app is running, because the app writes the file with the address
    // and token it ended up with.
    std::string info = quorvel::testing::read_bytes(dir / "ipc.json");
    url_ = field(info, "url");
    token_ = field(info, "token");
    client_ = std::make_unique<httplib::Client>(url_);
    client_->set_read_timeout(30, 0);
  }

  // status and body; `window` and `origin` go in their headers when given.
  std::pair<int, std::string> call(std::string command, const std::string& body = "", const std::string& window = "",
                                   const std::string& origin = "") {
    std::string path = "/ipc/";
    // The bar is not allowed raw in a URL path, so it is sent as %7C: "plugin:fs|size" becomes
    // /ipc/plugin:fs%7Csize. Other characters pass unchanged, which suffices for the command names
    // used here.
    for (char c : command) path += c == '|' ? std::string("%7C") : std::string(1, c);
    httplib::Headers headers{{"Authorization", "Bearer " + token_}};
    // An empty argument means no header at all, not an empty one. Without the window header a call
    // counts as coming from the main window.
    if (!window.empty()) headers.emplace("X-Quorvel-Window", window);
    if (!origin.empty()) headers.emplace("Origin", origin);
    auto res = client_->Post(path, headers, body, "application/json");
    // A request without a response becomes status 0, which no test expects, so a transport failure
    // shows up as an ordinary mismatch.
    if (!res) return {0, ""};
    return {res->status, res->body};
  }

  std::shared_ptr<platform::ScriptedDialogs> dialogs_ = std::make_shared<platform::ScriptedDialogs>();
  // Atomic because the handler may run on another thread than the test. It is declared before
  // running_ and so outlives the app whose handler refers to it.
  std::atomic<int> notification_calls_{0};
  std::unique_ptr<RunningApp> running_;
  std::string url_, token_;
  std::unique_ptr<httplib::Client> client_;
};

TEST_F(PermissionsOverIpc, OnlyTheTablesCommandsRunFromTheMainWindow) {
  // An empty reply means that only the status is compared.
  struct Case {
    const char* command;
    const char* body;
    int status;
    std::string reply;
  };
  // Order matters for the title: it is set, read back, and then a number is rejected. The fs pair
  // shows that permission is checked before the plugin is looked up: read_file is granted and
  // reports the absent plugin, while size is refused outright. A plugin name without a command is
  // refused as well.
  const Case cases[] = {
      {"plugin:window|set_title", R"({"title":"Weekly sync"})", 200, "null"},
      {"plugin:window|title", "", 200, R"("Weekly sync")"},
      {"plugin:window|set_title", R"({"title":7})", 400, ""},
      {"plugin:window|close", "", 400, refused("plugin:window|close")},
      {"plugin:window|hide", "", 400, refused("plugin:window|hide")},
      {"plugin:window|minimize", "", 400, refused("plugin:window|minimize")},
      {"plugin:window|set_size", R"({"value":{"Logical":{"width":1,"height":1}}})", 400,
       refused("plugin:window|set_size")},
      {"plugin:window|is_visible", "", 200, "true"},
      {"plugin:window|internal_toggle_maximize", "", 400,
       R"("Command plugin:window|internal_toggle_maximize is not supported on this platform: )"
       R"(this back end has no visible desktop window")"},
      {"plugin:window", "", 400, refused("plugin:window")},
      {"plugin:dialog|confirm", R"({"message":"Delete?"})", 400, refused("plugin:dialog|confirm")},
      {"plugin:dialog|message", R"({"message":"Saved","title":"Quorvel","kind":"warning"})", 200, "null"},
      {"plugin:dialog|message", "{}", 400,
       R"("invalid args `message` for command `message`: command message missing required key message")"},
      {"plugin:dialog|message", R"({"message":"x","kind":"loud"})", 400,
       R"("invalid args `kind` for command `message`: unknown variant `loud`, )"
       R"(expected one of `info`, `warning`, `error`")"},
      {"plugin:fs|read_file", R"({"path":"$APPDATA/x"})", 400, R"("plugin fs not found")"},
      {"plugin:fs|size", R"({"path":"$APPDATA/x"})", 400, refused("plugin:fs|size")},
      {"plugin:nope|get", "", 400, refused("plugin:nope|get")},
      {"plugin:webview|create_webview_window", "", 400, refused("plugin:webview|create_webview_window")},
      {"plugin:image|new", "", 400, refused("plugin:image|new")},
      {"plugin:app|app_hide", "", 400, refused("plugin:app|app_hide")},
      {"plugin:app|version", "", 200, R"("0.4.1")"},
      {"plugin:store|get", R"({"rid":1000,"key":"k"})", 400, R"("resource id 1000 is invalid")"},
      {"app_ping", "", 200, R"("pong")"},
      {"app_pong", "", 400, R"("Command app_pong not found")"},
  };
  for (const Case& c : cases) {
    auto [status, body] = call(c.command, c.body);
    EXPECT_EQ(status, c.status) << c.command << " " << c.body << ": " << body;
    if (!c.reply.empty()) {
      EXPECT_EQ(body, c.reply) << c.command << " " << c.body;
    }
  }
  // The rejected title 7 left the earlier one in place.
  EXPECT_EQ(running_->handle().get_window("main")->title(), "Weekly sync");
  // Of the dialog calls only the valid one reached the dialogs; those with a missing message or an
  // unknown kind stopped at argument checking.
  EXPECT_EQ(dialogs_->messages(), (std::vector<platform::MessageDialog>{
                                      {"Saved", "Quorvel", platform::MessageDialog::Kind::Warning}}));

  EXPECT_EQ(call("plugin:notification|is_permission_granted"), (std::pair<int, std::string>{200, "true"}));
  // Shows that the counter works, so that the zero in the next test means something.
  EXPECT_EQ(notification_calls_, 1);
}

TEST_F(PermissionsOverIpc, OtherWindowsAndForeignPagesAreGrantedNothing) {
  // The context is kept in a local because the loop below walks rows that belong to it.
  auto context = build_app_context().value();
  for (const auto& [key, entries] : context.permissions->allowed.rows()) {
    // Tries each key that main is granted, from a window that is not main. The fs keys too give
    // the refusal and not "plugin fs not found", so the check comes before the plugin lookup.
    ASSERT_EQ(call(key, "{}", "other"), (std::pair<int, std::string>(400, refused(key))));
  }
  // Window names are compared with regard to case: Main is not main.
  EXPECT_EQ(call("plugin:window|title", "", "Main"),
            (std::pair<int, std::string>(400, refused("plugin:window|title"))));
  // The app's own commands are not tied to a window, as the table leaves app_command_check off.
  EXPECT_EQ(call("app_ping", "", "other"), (std::pair<int, std::string>(200, R"("pong")")));
  EXPECT_EQ(notification_calls_, 0);

  // The window defaults to main here, so the foreign origin alone causes the refusal. It also
  // blocks app_ping, which another window was allowed to call.
  EXPECT_EQ(call("plugin:window|title", "", "", "http://evil.example"),
            (std::pair<int, std::string>(400, refused("plugin:window|title"))));
  EXPECT_EQ(call("app_ping", "", "", "http://evil.example"),
            (std::pair<int, std::string>(400, refused("app_ping"))));
  // The program's own pages name their origin; that is local.
  EXPECT_EQ(call("plugin:window|title", "", "main", url_), (std::pair<int, std::string>(200, R"("Quorvel")")));
}

}  // namespace
}  // namespace quorvel::config
