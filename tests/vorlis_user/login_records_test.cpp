/*
 * Pins the exact JSON text of the three account replies, one EXPECT per shape; comparing whole
 * strings fixes key names and key order as well as values.
 */
#include "vorlis_user/login_records.h"

#include <gtest/gtest.h>

namespace quorvel::vorlis_user {
namespace {

TEST(LoginRecordsTest, Replies) {
  EXPECT_EQ(vorlis_login_start_to_json({"ABCD-1234", "https://vorlis.example/device"}),
            R"({"user_code":"ABCD-1234","verification_url":"https://vorlis.example/device"})");
  // An absent optional is written as an explicit null, so the email key is present in both poll
  // replies.
  EXPECT_EQ(vorlis_login_poll_to_json({"pending", std::nullopt}), R"({"status":"pending","email":null})");
  EXPECT_EQ(vorlis_login_poll_to_json({"approved", "a@b.c"}), R"({"status":"approved","email":"a@b.c"})");
  EXPECT_EQ(vorlis_user_status_to_json({false, std::nullopt, "no secret service"}),
            R"({"logged_in":false,"email":null,"storage_error":"no secret service"})");
  EXPECT_EQ(vorlis_user_status_to_json({true, "a@b.c", std::nullopt}),
            R"({"logged_in":true,"email":"a@b.c","storage_error":null})");
}

}  // namespace
}  // namespace quorvel::vorlis_user
