/*
 * Checks how onboarding status records are decoded from JSON values and written back. Decoding
 * accepts an object or a positional array, independently for the outer record and for the model
 * status inside it, and refuses bad input with an exact error text. There are two writers, one
 * producing text directly and one producing a JSON value, and they differ in key order. The value
 * form is decoded again to close the round trip.
 */
#include "api/onboarding_records.h"

#include <gtest/gtest.h>

#include "support/record_expect.h"

namespace quorvel::api {
namespace {

using quorvel::testing::has_error;
using quorvel::testing::value_of;

TEST(OnboardingStatusTest, DecodesBothFormsNestedEitherWay) {
  OnboardingStatus plain{"1.0", false, 1, {"not_downloaded", std::nullopt}, "2025-01-01T00:00:00+00:00"};
  struct Case {
    const char* value;
    OnboardingStatus expected;
  };
  // The model's name may be missing, null or cut off the end of the inner array, and all three
  // decode to nullopt. Unknown keys such as extra are ignored. The steps 0 and 255 are the two
  // ends of the accepted range.
  const Case cases[] = {
      {R"({"version":"1.0","completed":false,"current_step":1,"model_status":{"summary":"not_downloaded"},)"
       R"("last_updated":"2025-01-01T00:00:00+00:00"})",
       plain},
      {R"(["1.0",false,1,["not_downloaded"],"2025-01-01T00:00:00+00:00"])", plain},
      {R"({"version":"1.0","completed":false,"current_step":1,)"
       R"("model_status":{"summary":"not_downloaded","selected_summary_model":null},)"
       R"("last_updated":"2025-01-01T00:00:00+00:00","extra":true})",
       plain},
      {R"(["2",true,255,{"summary":"ready","selected_summary_model":"m"},"t"])",
       {"2", true, 255, {"ready", "m"}, "t"}},
      {R"(["2",true,0,["ready","m"],"t"])", {"2", true, 0, {"ready", "m"}, "t"}},
  };
  for (const auto& c : cases) {
    auto status = onboarding_status_from_value(value_of(c.value));
    // A failed decode has to stop here, because the next line dereferences the result.
    ASSERT_TRUE(status) << c.value << ": " << status.error();
    EXPECT_EQ(*status, c.expected) << c.value;
  }
}

TEST(OnboardingStatusTest, RefusesBadValues) {
  // The head is an open object ending in a comma. Each case appends the remaining fields and the
  // closing brace, so only the step or the timestamp can be at fault.
  const std::string head = R"({"version":"1.0","completed":false,"model_status":{"summary":"s"},)";
  struct Case {
    std::string value;
    std::string error;
  };
  // 256 is one past the largest u8, and 1.0 is refused for its type although it is a whole number.
  // Arrays fail in two ways: four elements where five are needed names the struct, while a sixth
  // gives the shorter text about fewer elements. An empty inner array fails because the summary,
  // unlike the model name, has no default.
  const Case cases[] = {
      {head + R"("current_step":256,"last_updated":"t"})", "invalid value: integer `256`, expected u8"},
      {head + R"("current_step":-1,"last_updated":"t"})", "invalid value: integer `-1`, expected u8"},
      {head + R"("current_step":1.0,"last_updated":"t"})", "invalid type: floating point `1.0`, expected u8"},
      {head + R"("current_step":1})", "missing field `last_updated`"},
      {R"({"version":"1","completed":false,"current_step":1,"model_status":"not_downloaded","last_updated":"t"})",
       R"(invalid type: string "not_downloaded", expected struct ModelStatus)"},
      {R"({"version":"1","completed":false,"current_step":1,"model_status":{},"last_updated":"t"})",
       "missing field `summary`"},
      {R"({"version":"1","completed":false,"current_step":1,"model_status":[],"last_updated":"t"})",
       "invalid length 0, expected struct ModelStatus with 2 elements"},
      {R"(["1.0",false,1,["s"]])", "invalid length 4, expected struct OnboardingStatus with 5 elements"},
      {R"(["1.0",false,1,["s"],"t",0])", "invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_TRUE(has_error(onboarding_status_from_value(value_of(c.value)), c.error)) << c.value;
  // The inner decoder applies the same limit when called directly: two elements fit, a third is
  // refused.
  EXPECT_TRUE(has_error(onboarding_model_status_from_value(value_of(R"(["s","m",1])")),
                        "invalid length 3, expected fewer elements in array"));
}

TEST(OnboardingStatusTest, WritersLeaveOutAbsentSelectedModel) {
  OnboardingStatus status{"1.0", true, 3, {"downloaded", std::nullopt}, "2025-01-01T00:00:00+00:00"};
  // The text writer keeps the record's own field order and drops the absent model name instead of
  // writing null.
  EXPECT_EQ(onboarding_status_to_json(status),
            R"({"version":"1.0","completed":true,"current_step":3,"model_status":{"summary":"downloaded"},)"
            R"("last_updated":"2025-01-01T00:00:00+00:00"})");
  status.model_status.selected_summary_model = "gemma";
  EXPECT_EQ(onboarding_status_to_json(status),
            R"({"version":"1.0","completed":true,"current_step":3,)"
            R"("model_status":{"summary":"downloaded","selected_summary_model":"gemma"},)"
            R"("last_updated":"2025-01-01T00:00:00+00:00"})");
  json::Value value = onboarding_status_to_value(status);
  // The value form comes out with its keys sorted, in the inner object too, so its text differs
  // from the direct writer's for the same record. Compare the two by decoding, not as strings.
  EXPECT_EQ(json::to_text(value),
            R"({"completed":true,"current_step":3,"last_updated":"2025-01-01T00:00:00+00:00",)"
            R"("model_status":{"selected_summary_model":"gemma","summary":"downloaded"},"version":"1.0"})");
  EXPECT_EQ(onboarding_status_from_value(value), status);
  // With the name removed again, the value writer must leave out the key as well.
  status.model_status.selected_summary_model.reset();
  EXPECT_EQ(json::to_text(onboarding_status_to_value(status)).find("selected_summary_model"),
            std::string::npos);
}

}  // namespace
}  // namespace quorvel::api
