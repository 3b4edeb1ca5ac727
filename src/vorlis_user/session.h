// What a signed-in Vorlis account leaves behind: the user token (only in the
// credential store, service "ai.vindrel.quorvel", account
// "vorlis_user_token", read afresh every time), the device code of a sign-in
// in progress (in memory only), and the server address, kept under
// `relay_base_url` in "vorlis-sync.json" beside the device pairing so that
// both always talk to one server.
//
//   auto token = TRY(read_vorlis_user_token());   // none: not signed in
//   std::string base = vorlis_base_url(app);      // "": no server known
//
// Nothing here logs, and the token never becomes part of a message.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "framework/app.h"
#include "platform/keychain.h"
#include "platform/opener.h"

namespace quorvel::vorlis_user {

inline constexpr std::string_view kUserTokenAccount = "vorlis_user_token";
inline constexpr std::string_view kLogTarget = "app_lib::vorlis_user";

// Limits and seams of the account requests. An app may manage its own value
// (tests shorten the limit and record what is opened); else these hold.
struct VorlisUserSettings {
  // Each request to the service, from connecting until its body is read.
  std::chrono::milliseconds request_timeout{20'000};
  platform::Opener* opener = nullptr;  // null: the desktop's URL opener
};

VorlisUserSettings vorlis_user_settings(const framework::AppHandle& app);

// The stored token trimmed of Unicode white space; none when absent or
// blank; "credential storage unavailable: {}" when the store fails.
Result<std::optional<std::string>> read_vorlis_user_token(platform::Keychain& keychain = platform::default_keychain());
// Stores the token as given, replacing an earlier one.
Status store_vorlis_user_token(std::string_view token, platform::Keychain& keychain = platform::default_keychain());
// Removes the token; no token stored is success too.
Status delete_vorlis_user_token(platform::Keychain& keychain = platform::default_keychain());

// The device code of the sign-in in progress. Every access is one short step
// under its lock, which is never held across a request or a file access.
class VorlisLoginState {
 public:
  // A code held from an earlier start is dropped.
  void replace(std::string device_code);
  std::optional<std::string> held() const;
  void clear();
  // Clears only while `device_code` is still the one held, so the final
  // answer to an older sign-in leaves a newer one pending.
  void clear_if_held(std::string_view device_code);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> device_code_;
};

// The process's one sign-in; empty at start, never saved.
VorlisLoginState& vorlis_login_state();
void clear_vorlis_login_state();

// The paired server's address, else the stored one, trimmed and without a
// trailing "/"; "" when none is known or the store cannot be read.
std::string vorlis_base_url(const framework::AppHandle& app,
                            platform::Keychain& keychain = platform::default_keychain());
// Stores the address under `relay_base_url`; failures are dropped silently.
void save_vorlis_base_url(const framework::AppHandle& app, std::string_view base_url);

}  // namespace quorvel::vorlis_user
