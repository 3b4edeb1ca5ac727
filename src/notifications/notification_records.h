// Notification records: a notification to show (given by the front end or
// built by the program), the user's notification settings (IPC and the file
// "notifications.json") and the six-flag stats reply.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "json/record.h"

namespace quorvel::notifications {

// Externally tagged enumerations: a variant without data travels as its name
// (or {"Name": null}); one with data only as {"Name": data}.
namespace notification_type {
// The alternatives without data carry no state, so two of the same kind are equal. The operators
// are needed for comparing the variant, and through it a whole Notification.
struct RecordingStarted { friend bool operator==(RecordingStarted, RecordingStarted) = default; };
struct RecordingStopped { friend bool operator==(RecordingStopped, RecordingStopped) = default; };
struct RecordingPaused { friend bool operator==(RecordingPaused, RecordingPaused) = default; };
struct RecordingResumed { friend bool operator==(RecordingResumed, RecordingResumed) = default; };
struct TranscriptionComplete {
  friend bool operator==(TranscriptionComplete, TranscriptionComplete) = default;
};
// Travels as, for example, {"MeetingReminder": 15}; the bare name is not enough because the
// minutes would be missing.
struct MeetingReminder : json::Data<std::uint64_t> {};  // minutes before the meeting
struct SystemError : json::Data<std::string> {};        // the error text
struct Test { friend bool operator==(Test, Test) = default; };
}  // namespace notification_type

using NotificationType =
    std::variant<notification_type::RecordingStarted, notification_type::RecordingStopped,
                 notification_type::RecordingPaused, notification_type::RecordingResumed,
                 notification_type::TranscriptionComplete, notification_type::MeetingReminder,
                 notification_type::SystemError, notification_type::Test>;

// Described beside the alternatives, where lookup on the variant finds it.
namespace notification_type {
// The names are listed without their types, so they can be matched to the alternatives only by
// position. Insert or reorder in both lists together, or one type would travel under another's
// name.
constexpr auto json_enum(json::Tag<NotificationType>) {
  return json::enumeration("NotificationType", "RecordingStarted", "RecordingStopped",
                           "RecordingPaused", "RecordingResumed", "TranscriptionComplete",
                           "MeetingReminder", "SystemError", "Test");
}
}  // namespace notification_type

// The manager's gate singles out Critical, which passes do-not-disturb. Low, Normal and High are
// treated alike there.
enum class NotificationPriority { Low, Normal, High, Critical };

// Same order as the enumerators. The tag parameter has no name because only its type matters, for
// choosing the overload.
constexpr auto json_enum(json::Tag<NotificationPriority>) {
  return json::enumeration("NotificationPriority", "Low", "Normal", "High", "Critical");
}

namespace notification_timeout {
struct Never { friend bool operator==(Never, Never) = default; };
// Built with double braces, as in Seconds{{5}}: the outer pair is for this struct, the inner one
// for its json::Data base. In JSON that value is {"Seconds": 5}.
struct Seconds : json::Data<std::uint64_t> {};
struct Default { friend bool operator==(Default, Default) = default; };
}  // namespace notification_timeout

using NotificationTimeout = std::variant<notification_timeout::Never, notification_timeout::Seconds,
                                         notification_timeout::Default>;

namespace notification_timeout {
// NotificationTimeout is an alias of a std::variant, so argument-dependent lookup searches the
// namespaces of the alternatives and not the one the alias is declared in. Moved out of this
// namespace, the function would not be found that way.
constexpr auto json_enum(json::Tag<NotificationTimeout>) {
  return json::enumeration("NotificationTimeout", "Never", "Seconds", "Default");
}
}  // namespace notification_timeout

enum class NotificationActionType { Button, Reply };

// Names follow the enumerator order, Button first.
constexpr auto json_enum(json::Tag<NotificationActionType>) {
  return json::enumeration("NotificationActionType", "Button", "Reply");
}

// One action offered with a notification. A Notification owns its actions by value, so copying it
// copies them as well.
struct NotificationAction {
  std::string id;
  std::string title;
  NotificationActionType action_type = NotificationActionType::Button;

  bool operator==(const NotificationAction&) const = default;
};

// The keys are spelled out separately from the members, so a member can be renamed without
// changing the JSON, as long as its string stays.
constexpr auto json_record(json::Tag<NotificationAction>) {
  using T = NotificationAction;
  return json::record("NotificationAction", json::field("id", &T::id), json::field("title", &T::title),
                      json::field("action_type", &T::action_type));
}

// Only ever decoded; never written as JSON.
struct Notification {
  // Empty for notifications the program builds through new_notification, which does not set it.
  std::optional<std::string> id;
  std::string title;
  std::string body;
  // A default-constructed variant holds its first alternative, so this reads RecordingStarted
  // until it is assigned. Code that builds a Notification by hand must set it, or the gate
  // consults the wrong switch.
  NotificationType notification_type;
  NotificationPriority priority = NotificationPriority::Normal;
  // Spelled out because the variant's own default would be its first alternative, Never.
  NotificationTimeout timeout = notification_timeout::Default{};
  std::optional<std::string> icon;
  bool sound = true;
  std::vector<NotificationAction> actions;

  bool operator==(const Notification&) const = default;
};

// id and icon may be absent from the object form; the array form needs all nine.
constexpr auto json_record(json::Tag<Notification>) {
  using T = Notification;
  // The array form has no keys, so its values are told apart by this order; moving a field changes
  // what such input means.
  return json::record("Notification", json::field("id", &T::id), json::field("title", &T::title),
                      json::field("body", &T::body),
                      json::field("notification_type", &T::notification_type),
                      json::field("priority", &T::priority), json::field("timeout", &T::timeout),
                      json::field("icon", &T::icon), json::field("sound", &T::sound),
                      json::field("actions", &T::actions));
}

// One switch per notification type, read by the manager's gate; Test is the exception and has
// none. A new type needs a field here, an entry in json_record and a branch in preference_for.
struct NotificationPreferences {
  // Recording started and stopped are off by default, unlike the other types, so with default
  // settings the gate skips them even after consent and permission are given.
  bool show_recording_started = false;
  bool show_recording_stopped = false;
  bool show_recording_paused = true;
  bool show_recording_resumed = true;
  bool show_transcription_complete = true;
  bool show_meeting_reminders = true;
  bool show_system_errors = true;
  // Minutes before a meeting, by default 15 and 5. The type sets no upper bound;
  // NotificationManager::update_notification_settings refuses entries above 1440.
  std::vector<std::uint64_t> meeting_reminder_minutes{15, 5};

  bool operator==(const NotificationPreferences&) const = default;
};

// These keys are stored in the settings file, nested under notification_preferences, so renaming
// one stops existing files from loading.
constexpr auto json_record(json::Tag<NotificationPreferences>) {
  using T = NotificationPreferences;
  return json::record("NotificationPreferences",
                      json::field("show_recording_started", &T::show_recording_started),
                      json::field("show_recording_stopped", &T::show_recording_stopped),
                      json::field("show_recording_paused", &T::show_recording_paused),
                      json::field("show_recording_resumed", &T::show_recording_resumed),
                      json::field("show_transcription_complete", &T::show_transcription_complete),
                      json::field("show_meeting_reminders", &T::show_meeting_reminders),
                      json::field("show_system_errors", &T::show_system_errors),
                      json::field("meeting_reminder_minutes", &T::meeting_reminder_minutes));
}

// The member initialisers are the default settings. Every key is required
// when read: a stored file lacking one does not load.
struct NotificationSettings {
  bool recording_notifications = true;
  bool time_based_reminders = true;
  bool meeting_reminders = true;
  // Concerns only the desktop's own state. Switching it off does not cancel manual_dnd_mode, which
  // applies regardless.
  bool respect_do_not_disturb = true;
  bool notification_sound = true;
  // This flag and consent_given both start false, and the gate needs both, so the default settings
  // show nothing through it. Each has its own setter in NotificationManager.
  bool system_permission_granted = false;
  bool consent_given = false;
  // Silences everything below Critical at the gate while it is on.
  bool manual_dnd_mode = false;
  NotificationPreferences notification_preferences;

  bool operator==(const NotificationSettings&) const = default;
};

// Adding a field here makes its key required, so a file saved before the change no longer loads.
// Plan for that when extending the record.
constexpr auto json_record(json::Tag<NotificationSettings>) {
  using T = NotificationSettings;
  return json::record("NotificationSettings",
                      json::field("recording_notifications", &T::recording_notifications),
                      json::field("time_based_reminders", &T::time_based_reminders),
                      json::field("meeting_reminders", &T::meeting_reminders),
                      json::field("respect_do_not_disturb", &T::respect_do_not_disturb),
                      json::field("notification_sound", &T::notification_sound),
                      json::field("system_permission_granted", &T::system_permission_granted),
                      json::field("consent_given", &T::consent_given),
                      json::field("manual_dnd_mode", &T::manual_dnd_mode),
                      json::field("notification_preferences", &T::notification_preferences));
}

// A reply record that is encoded but has no decoder here. Each flag starts false, so one that is
// not filled in is reported as off.
struct NotificationStats {
  bool consent_given = false;
  bool system_permission_granted = false;
  // The manual switch and the desktop's state are reported separately; the gate combines them,
  // counting the desktop only when respect_do_not_disturb is set.
  bool manual_dnd_active = false;
  bool system_dnd_active = false;
  bool recording_notifications_enabled = false;
  bool meeting_reminders_enabled = false;
};

constexpr auto json_record(json::Tag<NotificationStats>) {
  using T = NotificationStats;
  return json::record("NotificationStats", json::field("consent_given", &T::consent_given),
                      json::field("system_permission_granted", &T::system_permission_granted),
                      json::field("manual_dnd_active", &T::manual_dnd_active),
                      json::field("system_dnd_active", &T::system_dnd_active),
                      json::field("recording_notifications_enabled", &T::recording_notifications_enabled),
                      json::field("meeting_reminders_enabled", &T::meeting_reminders_enabled));
}

// Returns a fresh value on each call, so a caller may change it freely.
NotificationSettings default_notification_settings();

// The title of the application's own notifications.
inline constexpr std::string_view kProductName = "Quorvel";

// Title kProductName, no id, priority Normal, timeout Default, no icon, sound on,
// no actions.
Notification new_app_notification(std::string_view body, NotificationType type);
// Like new_app_notification, but with a title of the caller's choice. The title is copied, so the
// view need only last for the call.
Notification new_notification(std::string_view title, std::string body, NotificationType type);

// Decoders for JSON that is already parsed. A value that does not fit the type comes back as an
// error in the Result, which must be checked before use.
Result<Notification> notification_from_value(const json::Value& value);
Result<NotificationAction> notification_action_from_value(const json::Value& value);
Result<NotificationType> notification_type_from_value(const json::Value& value);
Result<NotificationPriority> notification_priority_from_value(const json::Value& value);
Result<NotificationTimeout> notification_timeout_from_value(const json::Value& value);
Result<NotificationActionType> notification_action_type_from_value(const json::Value& value);

// Expects the complete record rather than a partial change, since every settings key is required.
Result<NotificationSettings> notification_settings_from_value(const json::Value& value);
Result<NotificationPreferences> notification_preferences_from_value(const json::Value& value);
// The text decoder of "notifications.json".
Result<NotificationSettings> parse_notification_settings(std::string_view text);

// Pretty text, the whole content of "notifications.json" (no final line feed).
std::string write_notification_settings_json(const NotificationSettings& settings);
// Compact text, the reply of get_notification_settings.
std::string serialize_notification_settings(const NotificationSettings& settings);

// Keys in sorted order, as the stats reply lists them.
json::Value notification_stats_to_value(const NotificationStats& stats);

}  // namespace quorvel::notifications
