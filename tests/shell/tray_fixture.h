// A running application with the tray of create_tray and a stand-in for
// the recording, which a test drives and can make fail or wait.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "framework/app.h"
#include "framework/app_harness.h"
#include "support/wait.h"
#include "shell/tray.h"

namespace quorvel::shell::testing {

class StandInRecording final : public TrayRecordingControl {
 public:
  std::atomic<bool> recording{false};
  std::atomic<bool> paused{false};

  bool is_recording() const override { return recording.load(); }
  bool is_recording_paused() const override { return paused.load(); }

  Status stop_recording(const framework::AppHandle& app, std::string save_path) override {
    {
      std::lock_guard lock(mutex_);
      stops_.push_back(save_path);
    }
    // Without a recording the stop succeeds and asks for no refresh.
    return finish(app, [this] {
      const bool was = recording.exchange(false);
      paused = false;
      return was;
    });
  }
  Status pause_recording(const framework::AppHandle& app) override {
    return finish(app, [this] { return !paused.exchange(true); });
  }
  Status resume_recording(const framework::AppHandle& app) override {
    return finish(app, [this] { return paused.exchange(false); });
  }

  // The next operations fail with `error`.
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  // The next operation waits until release() is called.
  void hold() {
    std::lock_guard lock(mutex_);
    gate_.emplace();
    gate_future_ = gate_->get_future().share();
  }
  void release() {
    std::lock_guard lock(mutex_);
    if (gate_) gate_->set_value();
    gate_.reset();
  }
  std::vector<std::string> stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }

 private:
  // As the recording does: a change made asks for the delayed refresh; a
  // refusal, or nothing to change, asks for none.
  template <class F>
  Status finish(const framework::AppHandle& app, F change) {
    std::shared_future<void> gate;
    std::optional<std::string> error;
    {
      std::lock_guard lock(mutex_);
      gate = gate_future_;
      error = error_;
    }
    if (gate.valid()) gate.wait_for(std::chrono::seconds(30));
    if (error) return Err(*error);
    if (change()) update_tray_menu(app);
    return Ok();
  }

  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::optional<std::promise<void>> gate_;
  std::shared_future<void> gate_future_;
  std::vector<std::string> stops_;
};

// One menu entry as a row: text ("---" for a separator), and whether it has
// a fixed id and is enabled.
struct Row {
  std::string id;  // "" for generated ids and separators
  std::string text;
  bool enabled = true;
  bool operator==(const Row&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.id << ", " << r.text << ", " << r.enabled << "}";
}

inline std::vector<Row> rows(const framework::Menu& menu) {
  std::vector<Row> out;
  for (const auto& entry : menu.entries()) {
    if (const auto* item = std::get_if<framework::MenuItem>(&entry)) {
      const bool generated = item->id.starts_with("__generated_menu_item_");
      out.push_back({generated ? "" : item->id, item->text, item->enabled});
    } else {
      out.push_back({"", "---", true});
    }
  }
  return out;
}

// The rows above the first separator.
inline std::vector<Row> head(const framework::Menu& menu) {
  auto all = rows(menu);
  std::vector<Row> out;
  for (const auto& r : all) {
    if (r.text == "---") break;
    out.push_back(r);
  }
  return out;
}

class TrayFixture {
 public:
  // A failed set-up ends the test at the first use of the fixture (an
  // exception, which the test reports) rather than in a crash.
  explicit TrayFixture(TraySettings settings = {}, bool with_window = true, std::vector<unsigned char> icon = {}) {
    start(std::move(settings), with_window, std::move(icon));
  }

  framework::AppHandle& app() { return running().handle(); }
  framework::testing::RunningApp& running() { return running_.value(); }
  std::shared_ptr<framework::TrayIcon> tray() {
    auto made = app().tray_by_id(kTrayId);
    if (!made) throw std::runtime_error("the fixture has no tray icon: its set-up failed");
    return made;
  }
  std::vector<Row> menu_head() { return head(tray()->menu()); }
  // Delivers a choice as the desktop does, and waits until its handler ran.
  void choose(const std::string& id) {
    ASSERT_TRUE(tray()->deliver_menu_choice(id));
    // A choice that ends the program may end the loop before this job is
    // queued, or with it still queued: either way its handler has run. A
    // dropped job breaks its promise, which only it holds, and so ends the wait.
    auto ran = std::make_shared<std::promise<void>>();
    auto done = ran->get_future();
    if (app().run_on_main_thread([ran = std::move(ran)] { ran->set_value(); })) {
      ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
  }
  bool menu_becomes(const std::vector<Row>& expected) {
    return quorvel::testing::wait_until([&] { return menu_head() == expected; });
  }
  const std::filesystem::path& dir() const { return dir_; }

  log::ScopedCapture capture;
  std::shared_ptr<StandInRecording> control = std::make_shared<StandInRecording>();

 private:
  void start(TraySettings settings, bool with_window, std::vector<unsigned char> icon) {
    if (!settings.control) settings.control = control;
    dir_ = framework::testing::fresh_dir("tray");
    auto config = framework::testing::test_config(dir_);
    if (!with_window) config.windows.clear();
    config.default_window_icon = std::move(icon);
    framework::Builder builder;
    builder.manage(std::move(settings));
    builder.setup([](framework::AppHandle app) { return create_tray(app); });
    auto built = builder.build(std::move(config));
    ASSERT_TRUE(built.has_value()) << built.error();
    running_.emplace(std::move(*built));
    // Set up, and the first refresh done, before a test acts.
    running_->on_main([] { return 0; });
    ASSERT_TRUE(quorvel::testing::wait_until([this] {
      auto made = app().tray_by_id(kTrayId);
      return made && made->menu_revision() >= 1;
    }));
  }

  std::filesystem::path dir_;
  std::optional<framework::testing::RunningApp> running_;
};

// The labels a desktop shows for a menu whose entries above the first
// separator are `head` (as TrayClient::labels() gives them).
inline std::vector<std::string> desktop_labels(std::vector<std::string> head) {
  for (const char* label : {"---", "Open Main Window", "Settings", "Check for Updates", "---", "Quit"})
    head.emplace_back(label);
  return head;
}

inline const Row kStart{"toggle_recording", "Start Recording", true};
inline const Row kPause{"pause_recording", "\u23F8 Pause Recording", true};
inline const Row kStop{"stop_recording", "\u23F9 Stop Recording", true};
inline const Row kResume{"resume_recording", "\u25B6 Resume Recording", true};

}  // namespace quorvel::shell::testing
