// Desktop notifications through org.freedesktop.Notifications on the session
// D-Bus. Without a session bus, or without GLib's D-Bus library, the
// notification is written to the log instead, and that counts as shown.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace quorvel::platform {

struct DesktopNotification {
  enum class Urgency { kLow, kNormal, kCritical };
  std::string title{};
  std::string body{};
  std::optional<std::string> icon{};  // an icon name or file path
  bool sound = true;
  // None: the server's default; zero: until dismissed.
  std::optional<std::chrono::milliseconds> timeout{};
  Urgency urgency = Urgency::kNormal;
  bool operator==(const DesktopNotification&) const = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Fails with the notification service's own error text.
  virtual Status show(const DesktopNotification& notification) = 0;
};

class DbusNotifier final : public Notifier {
 public:
  // `bus_address`: the session bus unless given (tests pass their own).
  explicit DbusNotifier(std::optional<std::string> bus_address = std::nullopt,
                        std::chrono::milliseconds call_timeout = std::chrono::seconds(5));
  Status show(const DesktopNotification& notification) override;

 private:
  std::optional<std::string> bus_address_;
  std::chrono::milliseconds call_timeout_;
};

inline constexpr const char* kNotificationAppName = "Quorvel";

Notifier& system_notifier();

// A fake that records every notification and can be told to fail.
class RecordingNotifier final : public Notifier {
 public:
  Status show(const DesktopNotification& notification) override;
  std::vector<DesktopNotification> shown() const;
  void fail_with(std::optional<std::string> error);

 private:
  mutable std::mutex mutex_;
  std::vector<DesktopNotification> shown_;
  std::optional<std::string> error_;
};

}  // namespace quorvel::platform
