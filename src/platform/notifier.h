// Desktop notifications through org.freedesktop.Notifications on the session
// D-Bus, over one connection that stays open so the service's signals (a
// notification closed, an action invoked) reach the listener. Without a
// session bus, or without GLib's D-Bus library, the notification is written
// to the log instead, and that counts as shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

// A button of a notification: the key comes back when it is pressed.
struct NotificationAction {
  std::string key;
  std::string label;
  bool operator==(const NotificationAction&) const = default;
};

struct DesktopNotification {
  enum class Urgency { kLow, kNormal, kCritical };
  std::string title{};
  std::string body{};
  std::optional<std::string> icon{};  // an icon name or file path
  bool sound = true;
  // None: the server's default; zero: until dismissed.
  std::optional<std::chrono::milliseconds> timeout{};
  Urgency urgency = Urgency::kNormal;
  std::vector<NotificationAction> actions{};
  // The service's id of a notification this one takes the place of; 0: none.
  std::uint32_t replaces = 0;
  bool operator==(const DesktopNotification&) const = default;
};

// What the service says about a notification it showed, by its id.
struct NotifierEvent {
  enum class Kind { kClosed, kAction };
  Kind kind = Kind::kClosed;
  std::uint32_t id = 0;
  std::string action{};  // kAction: the key of the pressed button
  bool operator==(const NotifierEvent&) const = default;
};
using NotifierListener = std::function<void(const NotifierEvent&)>;

class Notifier {
 public:
  virtual ~Notifier() = default;
  // The service's id of the notification, 0 when it only went to the log.
  // Fails with the notification service's own error text.
  virtual Result<std::uint32_t> show(const DesktopNotification& notification) = 0;
  // Takes a notification that show() answered with `id` off the screen.
  virtual Status close(std::uint32_t id) = 0;
  // Called on a thread of the notifier's own; replaces any listener before.
  virtual void set_listener(NotifierListener listener) = 0;
};

class DbusNotifier final : public Notifier {
 public:
  // `bus_address`: the session bus unless given (tests pass their own).
  explicit DbusNotifier(std::optional<std::string> bus_address = std::nullopt,
                        std::chrono::milliseconds call_timeout = std::chrono::seconds(5));
  ~DbusNotifier() override;
  Result<std::uint32_t> show(const DesktopNotification& notification) override;
  Status close(std::uint32_t id) override;
  void set_listener(NotifierListener listener) override;

  // The connection and the thread that hears the service's signals.
  struct Session;

 private:
  // The open session, made on first use and again after the bus went away;
  // the error names why there is none.
  Result<std::shared_ptr<Session>> session();

  std::optional<std::string> bus_address_;
  std::chrono::milliseconds call_timeout_;
  std::mutex mutex_;
  std::shared_ptr<Session> session_;
  std::shared_ptr<NotifierListener> listener_;
};

inline constexpr const char* kNotificationAppName = "Quorvel";

// A fake that records every notification and close, can be told to fail,
// and plays the service's events to the listener.
class RecordingNotifier final : public Notifier {
 public:
  // Ids count from 1.
  Result<std::uint32_t> show(const DesktopNotification& notification) override;
  Status close(std::uint32_t id) override;
  void set_listener(NotifierListener listener) override;
  std::vector<DesktopNotification> shown() const;
  std::vector<std::uint32_t> closed() const;
  void fail_with(std::optional<std::string> error);
  // As the service would send it.
  void emit(const NotifierEvent& event) const;

 private:
  mutable std::mutex mutex_;
  std::vector<DesktopNotification> shown_;
  std::vector<std::uint32_t> closed_;
  std::optional<std::string> error_;
  NotifierListener listener_;
};

}  // namespace quorvel::platform
