/*
 * Turns the three sign-in replies into JSON text through the json_record overload declared beside
 * each type.
 */
#include "vorlis_user/login_records.h"

namespace quorvel::vorlis_user {

std::string vorlis_login_start_to_json(const VorlisLoginStart& reply) { return json::to_text(reply); }
std::string vorlis_login_poll_to_json(const VorlisLoginPoll& reply) { return json::to_text(reply); }
std::string vorlis_user_status_to_json(const VorlisUserStatus& reply) { return json::to_text(reply); }

}  // namespace quorvel::vorlis_user
