// A built application whose notification plugin records what it shows, with
// the shell's notification manager slot and a configuration folder of its
// own; commands go through the real command table.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "shell/lib.h"
#include "framework/plugins/notification.h"
#include "notifications/commands.h"
#include "notifications/manager.h"
#include "platform/notifier.h"
#include "platform/paths.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/temp_dir.h"

namespace quorvel::notifications::testing {

namespace fs = std::filesystem;

class NotificationFixture : public ::testing::Test {
 protected:
  framework::AppHandle handle() const { return ipc.handle(); }
  shell::testing::Reply call(const std::string& command, std::string payload = "{}") {
    return ipc.call(command, std::move(payload));
  }
  fs::path file() const { return *paths.config / "notifications.json"; }
  std::string file_text() const { return quorvel::testing::read_bytes(file()); }
  void write_file(const std::string& text) const {
    fs::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A folder in the file's place: every write fails, also as root.
  void block_writes() const {
    fs::remove(file());
    fs::create_directories(file());
  }
  NotificationSettingsStore store() const { return {file()}; }

  std::shared_ptr<NotificationManager> make_manager() {
    auto made = new_notification_manager(handle(), paths);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error());
    return made ? *made : nullptr;
  }
  // A manager in the slot whose memory holds `settings` (file and memory alike).
  std::shared_ptr<NotificationManager> install(const NotificationSettings& settings) {
    write_file(write_notification_settings_json(settings));
    manager = make_manager();
    return manager;
  }
  NotificationManagerSlotRef slot() { return {mutex, manager}; }

  std::vector<platform::DesktopNotification> shown() const { return notifier->shown(); }

  quorvel::testing::TempDir root_dir{"notifications"};
  fs::path root = root_dir.path();
  platform::FixedPaths paths = platform::FixedPaths::under(root);
  std::shared_ptr<platform::RecordingNotifier> notifier = std::make_shared<platform::RecordingNotifier>();
  shell::testing::DispatchHarness ipc{{framework::plugins::notification_plugin(notifier)}};
  std::shared_ptr<shell::NotificationManagerSlot> slot_state = [this] {
    ipc.handle().manage(shell::NotificationManagerSlot{});
    return ipc.handle().try_state<shell::NotificationManagerSlot>();
  }();
  std::shared_mutex& mutex = slot_state->inner->mutex;
  std::shared_ptr<NotificationManager>& manager = slot_state->inner->value;
};

// Consent and permission given, everything else the defaults.
inline NotificationSettings allowed_settings() {
  NotificationSettings s = default_notification_settings();
  s.consent_given = true;
  s.system_permission_granted = true;
  return s;
}

}  // namespace quorvel::notifications::testing
