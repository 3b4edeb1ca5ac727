/*
 * Exercises the store, dialog and notification plugins through a built application. Each test
 * builds an app with Builder over its own fresh folder, takes the AppHandle and reaches the
 * services through open_store, file_dialog and notification. The dialog and notifier doubles are
 * held by shared pointer on both sides, so a test can queue answers or failures after the build
 * and read back what the plugin passed on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/app_harness.h"
#include "framework/plugins/dialog.h"
#include "framework/plugins/notification.h"
#include "framework/plugins/store.h"
#include "json/json.h"

namespace quorvel::framework::plugins {
namespace {

using ::testing::ElementsAre;
namespace fs = std::filesystem;

TEST(PluginsTest, ServicesAreReachedThroughTheHandleOnlyWhenRegistered) {
  auto dir = testing::fresh_dir("plugins-bare");
  auto app = Builder().build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  AppHandle handle = app->handle();
  // A missing plugin is reported as an error value from the call that does the work. For the
  // dialog and the notification the chain is still built, and the error comes out of
  // blocking_pick_file() or show().
  EXPECT_EQ(open_store(handle, "x.json").error(), "the store plugin is not registered");
  EXPECT_EQ(file_dialog(handle).blocking_pick_file().error(), "the dialog plugin is not registered");
  EXPECT_EQ(notification(handle).title("t").show().error(),
            "the notification plugin is not registered");
}

TEST(PluginsTest, StoreFilesLiveInTheApplicationDataFolder) {
  auto dir = testing::fresh_dir("plugins-store");
  auto app = Builder().plugin(store_plugin()).build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  AppHandle handle = app->handle();
  auto store = open_store(handle, "transcription-preferences.json");
  ASSERT_TRUE(store) << store.error();
  // Opening the same name twice must give the same store, so that two callers share one set of
  // values instead of saving over each other.
  EXPECT_EQ(open_store(handle, "transcription-preferences.json").value(), *store);
  (*store)->set("languagePreferences", json::Object{{"primary", "en"}});
  ASSERT_TRUE((*store)->save());
  EXPECT_TRUE(fs::exists(dir / "transcription-preferences.json"));

  // Given paths win over the configured folder.
  auto other = std::make_shared<platform::FixedPaths>(platform::FixedPaths::under(dir / "elsewhere"));
  // The two folders differ on purpose: the configuration says "two" and the given paths say
  // "elsewhere", so the path checked next shows which one was used.
  auto second = Builder().plugin(store_plugin(other)).build(testing::test_config(dir / "two"));
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(open_store(second->handle(), "x.json").value()->path(), *other->app_data / "x.json");
}

TEST(PluginsTest, DialogAndNotificationGoToTheirServices) {
  auto dir = testing::fresh_dir("plugins-ui");
  auto dialogs = std::make_shared<platform::ScriptedDialogs>();
  auto notifier = std::make_shared<platform::RecordingNotifier>();
  auto app = Builder()
                 .plugin(notification_plugin(notifier))
                 .plugin(store_plugin())
                 .plugin(dialog_plugin(dialogs))
                 .build(testing::test_config(dir));
  ASSERT_TRUE(app) << app.error();
  AppHandle handle = app->handle();
  // ElementsAre also checks order: the names come back as registered, not sorted.
  EXPECT_THAT(handle.plugins(), ElementsAre("notification", "store", "dialog"));

  // One answer is queued for two dialogs. The pick takes it, and the save below finds none left,
  // which counts as a cancel.
  dialogs->push_answer(std::optional<fs::path>("/home/u/old.db"));
  auto picked = file_dialog(handle).add_filter("Database Files", {"db"}).blocking_pick_file();
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(*picked, fs::path("/home/u/old.db"));
  auto saved = file_dialog(handle).set_file_name("notes.md").add_filter("Markdown", {"md"})
                   .blocking_save_file();
  // Cancelling is not an error: the outer result holds a value, and the optional inside it is
  // empty.
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);  // cancelled
  using R = platform::ScriptedDialogs::Request;
  EXPECT_THAT(dialogs->requests(),
              ElementsAre(R{R::kPickFile, "", {{"Database Files", {"db"}}}},
                          R{R::kSavePath, "notes.md", {{"Markdown", {"md"}}}}));

  ASSERT_TRUE(notification(handle).title("Quorvel").body("Recording has started.").show());
  ASSERT_EQ(notifier->shown().size(), 1u);
  EXPECT_EQ(notifier->shown()[0].title, "Quorvel");
  EXPECT_EQ(notifier->shown()[0].body, "Recording has started.");
  notifier->fail_with("no notification service");
  EXPECT_EQ(notification(handle).title("t").show().error(), "no notification service");
}

}  // namespace
}  // namespace quorvel::framework::plugins
