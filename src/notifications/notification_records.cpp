/*
 * Builds notifications and converts the notification records to and from JSON. The conversions are
 * thin wrappers over the json library, driven by the json_record and json_enum descriptions beside
 * the types, so a change to the wire format belongs there and not here. Decoders hand failures
 * back through Result.
 */
#include "notifications/notification_records.h"

namespace quorvel::notifications {

// The values come from the member initialisers, so a default is changed in the struct.
NotificationSettings default_notification_settings() { return NotificationSettings{}; }

Notification new_app_notification(std::string_view body, NotificationType type) {
  return new_notification(kProductName, std::string(body), std::move(type));
}

// Sets three fields and leaves the others at their initialisers; callers adjust priority or
// timeout on the returned value.
Notification new_notification(std::string_view title, std::string body, NotificationType type) {
  Notification n;
  n.title = std::string(title);
  n.body = std::move(body);
  n.notification_type = std::move(type);
  return n;
}

Result<Notification> notification_from_value(const json::Value& value) {
  return json::from_value<Notification>(value);
}

Result<NotificationAction> notification_action_from_value(const json::Value& value) {
  return json::from_value<NotificationAction>(value);
}

Result<NotificationType> notification_type_from_value(const json::Value& value) {
  return json::from_value<NotificationType>(value);
}

Result<NotificationPriority> notification_priority_from_value(const json::Value& value) {
  return json::from_value<NotificationPriority>(value);
}

Result<NotificationTimeout> notification_timeout_from_value(const json::Value& value) {
  return json::from_value<NotificationTimeout>(value);
}

Result<NotificationActionType> notification_action_type_from_value(const json::Value& value) {
  return json::from_value<NotificationActionType>(value);
}

Result<NotificationSettings> notification_settings_from_value(const json::Value& value) {
  return json::from_value<NotificationSettings>(value);
}

Result<NotificationPreferences> notification_preferences_from_value(const json::Value& value) {
  return json::from_value<NotificationPreferences>(value);
}

// Starts from raw text, whereas notification_settings_from_value takes JSON that is already
// parsed.
Result<NotificationSettings> parse_notification_settings(std::string_view text) {
  return json::from_text<NotificationSettings>(text);
}

// Both writers use the same field description and differ only in layout.
std::string write_notification_settings_json(const NotificationSettings& settings) {
  return json::to_pretty_text(settings);
}

std::string serialize_notification_settings(const NotificationSettings& settings) {
  return json::to_text(settings);
}

json::Value notification_stats_to_value(const NotificationStats& stats) { return json::to_value(stats); }

}  // namespace quorvel::notifications
