/*
 * Runs the settings file functions against a real temporary folder and checks the returned status,
 * the bytes on disk and the captured log lines. What is found at the path decides the outcome. A
 * missing file means defaults; text that cannot be decoded fails to load, but an update copies it
 * aside and then replaces it; something that is not a regular file, or is too large, is refused
 * and left alone. Single-field updates read the file, change one member and write the whole record
 * back.
 */
#include "notifications/settings.h"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "base/log.h"
#include "notifications/notification_fixture.h"
#include "support/log_expect.h"

namespace quorvel::notifications {
namespace {

namespace fs = std::filesystem;

using quorvel::notifications::testing::NotificationFixture;
using SettingsStoreTest = NotificationFixture;

// Every field away from its default.
NotificationSettings all_changed() {
  NotificationSettings s;
  s.recording_notifications = false;
  s.time_based_reminders = false;
  s.meeting_reminders = false;
  s.respect_do_not_disturb = false;
  s.notification_sound = false;
  // Equal to the default, unlike the rest: the permission update below sets it to true, which
  // would change nothing if it were true already.
  s.system_permission_granted = false;  // the field under change
  s.consent_given = true;
  s.manual_dnd_mode = true;
  auto& p = s.notification_preferences;
  // Filled by position, the reverse of the defaults: the first two flags are off by default and
  // the other five on.
  p = {true, true, false, false, false, false, false, {1440, 0}};
  return s;
}

TEST_F(SettingsStoreTest, PathResolvesCreatesTheFolderOrFails) {
  auto made = notification_settings_path(paths);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, *paths.config / "notifications.json");
  EXPECT_TRUE(fs::is_directory(*paths.config));

  // Paths without a config folder give an error instead of a fallback location.
  platform::FixedPaths none;
  EXPECT_EQ(notification_settings_path(none).error(), "Could not find config directory");

  // A plain file where a parent folder should be makes creating the folder fail for any user, root
  // included.
  std::ofstream(root / "plain") << "x";
  platform::FixedPaths below_file;
  below_file.config = root / "plain" / "brannoc";
  auto refused = notification_settings_path(below_file);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("Not a directory"), std::string::npos) << refused.error();
}

// Loading has no side effect: the defaults are returned, but no file is written until something is
// saved.
TEST_F(SettingsStoreTest, MissingFileGivesTheDefaultsAndCreatesNothing) {
  log::ScopedCapture capture;
  auto loaded = load_notification_settings(store());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_notification_settings());
  EXPECT_TRUE(logged(capture, "No notification settings file found, using defaults"));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SettingsStoreTest, SaveWritesThePrettyTextWholeAndLoadReadsItBack) {
  // Saving expects the folder to exist; the last test shows that it fails otherwise.
  fs::create_directories(*paths.config);
  log::ScopedCapture capture;
  ASSERT_TRUE(save_notification_settings(store(), default_notification_settings()));
  EXPECT_EQ(file_text(), write_notification_settings_json(default_notification_settings()));
  EXPECT_TRUE(logged(capture, "Saved notification settings to disk"));
  auto loaded = load_notification_settings(store());
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(*loaded, default_notification_settings());
  EXPECT_TRUE(logged(capture, "Loaded notification settings from disk"));
  // Nothing but the file is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(*paths.config), fs::directory_iterator{}), 1);
}

TEST_F(SettingsStoreTest, LoadFailuresAreErrorsWithoutALogLine) {
  const std::string good = write_notification_settings_json(default_notification_settings());
  // Cuts the whole line, with indent and newline, so the text stays valid JSON and only the key is
  // missing.
  const std::string missing_key = std::string(good).replace(good.find("  \"manual_dnd_mode\": false,\n"),
                                                            std::string("  \"manual_dnd_mode\": false,\n").size(), "");
  struct Case {
    const char* name;
    std::string text;  // empty: a folder in the file's place
  };
  // Each row fails at a different stage: opening, parsing, text encoding, a required key, a type.
  // In the last row 22 is the length of "consent_given": false with its quotes.
  const Case cases[] = {
      {"folder", ""},
      {"not JSON", "{\"recording_notifications\": tru"},
      {"not UTF-8", "{\"x\": \"\xff\"}"},
      {"missing key", missing_key},
      {"wrong type", std::string(good).replace(good.find("\"consent_given\": false"), 22, "\"consent_given\": 0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left, since a folder still in place would keep write_file from
    // opening the path.
    fs::remove_all(file());
    if (c.text.empty()) fs::create_directories(file());
    else write_file(c.text);
    log::ScopedCapture capture;
    auto loaded = load_notification_settings(store());
    EXPECT_FALSE(loaded);
    EXPECT_EQ(capture->text(), "");
  }
}

// What cannot be read as a file is an error at once, naming the file and
// the reason, and no update saves over it: it stays as it is.
TEST_F(SettingsStoreTest, WhatIsNotAFileIsRefusedAndNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  // Opening a pipe can block and /dev/zero never ends, so such paths must be recognised before any
  // reading starts.
  const Case cases[] = {
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "not a regular file (a named pipe)"},
      {"link to a device", [&] { fs::create_symlink("/dev/zero", file()); }, "not a regular file (a character device)"},
      {"huge file",
       [&] {
         std::ofstream huge(file(), std::ios::binary);
         // Seeking to 1 GiB and writing one byte gives a file of that length without writing the
         // data in between.
         huge.seekp(1 << 30);
         huge << '}';
       },
       "too large (1.0 GiB; at most 64 KiB is read)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file().parent_path());
    fs::remove(file());
    c.make();
    // symlink_status looks at the link itself, so a link replaced by a regular file would be
    // noticed at the end of the row.
    const auto type = fs::symlink_status(file()).type();
    const std::string error = "failed to read " + file().string() + ": " + c.reason;
    // Every entry point, from loading to building the manager, has to report the same text, and
    // none may leave a .corrupt copy.
    EXPECT_EQ(load_notification_settings(store()).error(), error);
    EXPECT_EQ(load_notification_settings_or_defaults(store()).error(), error);
    EXPECT_EQ(notification_settings_file_problem(store()), error);
    EXPECT_EQ(record_notification_consent(store(), true).error(), error);
    EXPECT_EQ(save_notification_settings(store(), default_notification_settings()).error(), error);
    EXPECT_EQ(new_notification_manager(handle(), paths).error(), error);
    EXPECT_EQ(fs::symlink_status(file()).type(), type);
    EXPECT_FALSE(fs::exists(file().string() + ".corrupt"));
  }
}

TEST_F(SettingsStoreTest, UndecodableFileIsKeptAsideBeforeItIsReplaced) {
  const std::string good = write_notification_settings_json(default_notification_settings());
  const std::string older = std::string(good).replace(good.find("  \"manual_dnd_mode\": false,\n"),
                                                      std::string("  \"manual_dnd_mode\": false,\n").size(), "");
  write_file(older);
  ASSERT_FALSE(load_notification_settings(store()));
  // Nothing can be taken over from the undecodable text, so the update starts from the defaults
  // and sets consent on top.
  ASSERT_TRUE(record_notification_consent(store(), true));
  NotificationSettings expected = default_notification_settings();
  expected.consent_given = true;
  EXPECT_EQ(file_text(), write_notification_settings_json(expected));
  EXPECT_EQ(quorvel::testing::read_bytes(file().string() + ".corrupt"), older);

  // A second bad file goes beside the first, which stays as it was.
  write_file("not json");
  ASSERT_TRUE(record_manual_dnd_mode(store(), true));
  EXPECT_EQ(quorvel::testing::read_bytes(file().string() + ".corrupt"), older);
  EXPECT_EQ(quorvel::testing::read_bytes(file().string() + ".corrupt.1"), "not json");
  // A readable file is replaced without a copy.
  ASSERT_TRUE(record_manual_dnd_mode(store(), false));
  EXPECT_FALSE(fs::exists(file().string() + ".corrupt.2"));
}

TEST_F(SettingsStoreTest, SingleFieldUpdatesKeepEveryOtherField) {
  // Written once, before the loop: each update works on the result of the previous one, and
  // expected gathers the changes in step. A field reset by a later update would therefore show.
  write_file(write_notification_settings_json(all_changed()));
  struct Case {
    const char* line;
    // The three update functions share this signature, so a row can pair a function with the
    // member it is supposed to change.
    Status (*update)(const NotificationSettingsStore&, bool);
    bool NotificationSettings::*field;
    bool value;
  };
  const Case cases[] = {
      {"Updated system notification permission: true", &record_notification_permission,
       &NotificationSettings::system_permission_granted, true},
      {"Updated notification consent: false", &record_notification_consent, &NotificationSettings::consent_given,
       false},
      {"Set manual DND mode: false", &record_manual_dnd_mode, &NotificationSettings::manual_dnd_mode, false},
  };
  NotificationSettings expected = all_changed();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    log::ScopedCapture capture;
    ASSERT_TRUE(c.update(store(), c.value));
    expected.*c.field = c.value;
    EXPECT_EQ(file_text(), write_notification_settings_json(expected));
    EXPECT_TRUE(logged(capture, c.line));
  }
}

TEST_F(SettingsStoreTest, WriteFailuresReturnTheErrorAndLogNothing) {
  // A folder in the file's place.
  block_writes();
  {
    // The success lines may appear only after the write has worked, so a failed update must leave
    // neither of them in the log.
    log::ScopedCapture capture;
    auto failed = record_notification_consent(store(), true);
    ASSERT_FALSE(failed);
    EXPECT_FALSE(logged(capture, "Updated notification consent"));
    EXPECT_FALSE(logged(capture, "Saved notification settings"));
    EXPECT_TRUE(fs::is_directory(file()));
  }
  // The folder removed: a save does not create it again.
  fs::remove_all(*paths.config);
  // Saving must not bring a removed folder back; the system's own error text is passed on to the
  // caller.
  auto failed = save_notification_settings(store(), default_notification_settings());
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("No such file or directory"), std::string::npos) << failed.error();
  EXPECT_FALSE(fs::exists(*paths.config));
}

}  // namespace
}  // namespace quorvel::notifications
