// The onboarding commands through the real dispatcher, on real store files
// in a temporary application data folder and a real database file.
#include "onboarding/onboarding.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/log.h"
#include "database/manager.h"
#include "framework/plugins/store.h"
#include "platform/atomic_file.h"
#include "json/json.h"
#include "shell/dispatch_harness.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"
#include "support/sql.h"

namespace quorvel::onboarding {
namespace {

namespace fs = std::filesystem;
using shell::testing::err;
using shell::testing::ok;
using shell::testing::Reply;

// UTC RFC 3339 with "+00:00" and a fraction of 3, 6 or 9 digits only when not zero.
const RE2 kStamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

// Builds the record as text, not through the real type, so that a test can write steps the
// commands refuse, such as 256 or 300. model_status goes in as raw JSON and stamp unescaped
// between quotes. The default stamp is no time at all, so it is easy to tell from one set by a
// save.
std::string status_json(int step, const std::string& model_status = R"({"summary":"not_downloaded"})",
                        const std::string& stamp = "yesterday") {
  return R"({"version":"1.0","completed":false,"current_step":)" + std::to_string(step) +
         R"(,"model_status":)" + model_status + R"(,"last_updated":")" + stamp + R"("})";
}

// Every test gets its own harness and with it a new dispatcher and data folder. Commands go in as
// text through call() and come back as a Reply; store_file() lets a test look at, or spoil, the
// file behind them. The database is there only after with_database().
class OnboardingTest : public ::testing::Test {
 protected:
  OnboardingTest() : harness_({framework::plugins::store_plugin()}) {}

  Reply call(const std::string& command, const std::string& payload = "{}") {
    return harness_.call(command, payload);
  }
  fs::path store_file() const { return harness_.dir() / kOnboardingStore; }
  // The answered record, its stamp checked and taken out.
  json::Object record(const Reply& reply) {
    EXPECT_TRUE(reply.ok) << reply.body;
    auto value = json::parse(reply.body);
    // A body that is no object gives an empty one, so the caller's comparison fails as well and
    // nothing is dereferenced.
    if (!value || !value->is_object()) return {};
    json::Object object = value->as_object();
    const json::Value* stamp = object.find("last_updated");
    // The stamp differs from run to run, so only its form is checked; with it erased, the rest can
    // be compared exactly.
    EXPECT_TRUE(stamp && stamp->is_string() && RE2::FullMatch(stamp->as_string(), kStamp)) << reply.body;
    object.erase("last_updated");
    return object;
  }
  // For literals known to be JSON objects: the parse result is used unchecked.
  json::Object expected(const std::string& text) { return json::parse(text)->as_object(); }
  void with_database() { ASSERT_EQ(call("initialize_fresh_database"), ok("null")); }
  // Needs with_database() first, as the state is dereferenced unchecked. The column name is pasted
  // into the SQL, so pass only fixed names. A NULL column reads as the text "NULL".
  std::string settings_column(const std::string& column) {
    return quorvel::testing::query_text(harness_.handle().try_state<database::AppState>()->db_manager.pool(),
                                        "SELECT " + column + " FROM settings WHERE id = '1'");
  }

  shell::testing::DispatchHarness harness_;
};

// What a stored value that cannot be decoded is answered with; it has no last_updated because
// record() takes that out.
constexpr const char* kDefault =
    R"({"version":"1.0","completed":false,"current_step":1,"model_status":{"summary":"not_downloaded"}})";

TEST_F(OnboardingTest, NothingStoredAnswersNullAndWritesNothing) {
  log::ScopedCapture logs;
  EXPECT_EQ(call("get_onboarding_status"), ok("null"));
  EXPECT_TRUE(logged(logs, "No stored onboarding status found, using defaults"));
  EXPECT_FALSE(logged(logs, "called"));
  // Reading must not create the store file as a side effect.
  EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(OnboardingTest, ASavedRecordComesBackStampedWithTheSaveTime) {
  EXPECT_EQ(call("save_onboarding_status_cmd", R"({"status":)" + status_json(2) + "}"), ok("null"));
  EXPECT_EQ(record(call("get_onboarding_status")),
            expected(R"({"version":"1.0","completed":false,"current_step":2,"model_status":{"summary":"not_downloaded"}})"));
  // The keys come in the record's order, the stamp last.
  const std::string text = call("get_onboarding_status").body;
  // Compared as text only up to the opening quote of the stamp, whose value varies.
  EXPECT_TRUE(text.starts_with(R"({"version":"1.0","completed":false,"current_step":2,"model_status":{)"
                               R"("summary":"not_downloaded"},"last_updated":")"))
      << text;
  const std::string file = testing::read_bytes(store_file());
  // The caller's stamp is missing from the file too, so it is replaced before the write and not
  // merely when the record is read.
  EXPECT_EQ(file.find("yesterday"), std::string::npos) << file;

  // A selected model is kept; the reset removes the record, twice in a row.
  EXPECT_EQ(call("save_onboarding_status_cmd",
                 R"({"status":)" + status_json(3, R"({"summary":"x","selected_summary_model":"m"})") + "}"),
            ok("null"));
  EXPECT_EQ(record(call("get_onboarding_status")),
            expected(R"({"version":"1.0","completed":false,"current_step":3,)"
                     R"("model_status":{"summary":"x","selected_summary_model":"m"}})"));
  EXPECT_EQ(call("reset_onboarding_status_cmd"), ok("null"));
  // With nothing left to remove, a reset still succeeds.
  EXPECT_EQ(call("reset_onboarding_status_cmd"), ok("null"));
  EXPECT_EQ(call("get_onboarding_status"), ok("null"));
}

TEST_F(OnboardingTest, BadArgumentsAreRefusedBeforeAnythingIsWritten) {
  // In turn: a step out of range, a record without model_status, and no status at all. Each must
  // be blamed on the `status` argument.
  const std::string cases[] = {
      R"({"status":)" + status_json(256) + "}",
      R"({"status":{"version":"1.0","completed":false,"current_step":1,"last_updated":"x"}})",
      R"({})",
  };
  for (const auto& payload : cases) {
    SCOPED_TRACE(payload);
    auto reply = call("save_onboarding_status_cmd", payload);
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.body.starts_with("invalid args `status` for command `save_onboarding_status_cmd`"))
        << reply.body;
  }
  EXPECT_FALSE(fs::exists(store_file()));
}

TEST_F(OnboardingTest, AStoredValueThatDoesNotDecodeAnswersTheDefaultAndStays) {
  const std::string bad = R"({"status":)" + status_json(300) + "}";
  // Written straight to disk, because the save command would refuse a step of 300.
  ASSERT_TRUE(platform::write_file_atomically(store_file(), bad).has_value());
  log::ScopedCapture logs;
  EXPECT_EQ(record(call("get_onboarding_status")), expected(kDefault));
  EXPECT_TRUE(logged(logs, "Failed to deserialize onboarding status: "));
  // The same bytes as before: answering the default neither repairs nor deletes what is stored.
  EXPECT_EQ(testing::read_bytes(store_file()), bad);
}

TEST_F(OnboardingTest, AStoreThatCannotBeOpenedIsAnswered) {
  // A folder with something in it takes the place of the store file, so it can be neither read as
  // a file nor replaced by one.
  fs::create_directories(store_file() / "taken");
  auto get = call("get_onboarding_status");
  EXPECT_FALSE(get.ok);
  EXPECT_TRUE(get.body.starts_with("Failed to access store: ")) << get.body;
  auto save = call("save_onboarding_status_cmd", R"({"status":)" + status_json(2) + "}");
  // Save and reset put their own failure text in front of the store's, while get answers with the
  // store error alone.
  EXPECT_TRUE(save.body.starts_with("Failed to save onboarding status: Failed to access onboarding store: "))
      << save.body;
  auto reset = call("reset_onboarding_status_cmd");
  EXPECT_TRUE(reset.body.starts_with("Failed to reset onboarding status: Failed to access onboarding store: "))
      << reset.body;
}

TEST_F(OnboardingTest, CompletingSetsTheCloudProviderAndTheCompleteRecord) {
  with_database();
  // Version "0.9" differs from the default "1.0" to show below that completing keeps the stored
  // version, while the step becomes 4 and the model status, selected model included, is replaced.
  EXPECT_EQ(call("save_onboarding_status_cmd",
                 R"({"status":{"version":"0.9","completed":false,"current_step":2,)"
                 R"("model_status":{"summary":"x","selected_summary_model":"m"},"last_updated":""}})"),
            ok("null"));
  log::ScopedCapture logs;
  EXPECT_EQ(call("complete_onboarding", R"({"model":"llama"})"), ok("null"));
  EXPECT_TRUE(logged(logs, "model hint 'llama' ignored"));
  EXPECT_EQ(record(call("get_onboarding_status")),
            expected(R"({"version":"0.9","completed":true,"current_step":4,"model_status":{"summary":"cloud"}})"));
  // The settings do not depend on the hint: "llama" turns up in neither column.
  EXPECT_EQ(settings_column("provider"), "vorlis");
  EXPECT_EQ(settings_column("model"), "vorlis");
  EXPECT_EQ(settings_column("whisperModel"), "large-v3");
  EXPECT_EQ(settings_column("ollamaEndpoint"), "NULL");
}

TEST_F(OnboardingTest, CompletingOnAFreshInstallationAndAFailedSettingsWrite) {
  with_database();
  // With no record to start from, the version comes from the default, and an empty model name is
  // accepted.
  EXPECT_EQ(call("complete_onboarding", R"({"model":""})"), ok("null"));
  EXPECT_EQ(record(call("get_onboarding_status")),
            expected(R"({"version":"1.0","completed":true,"current_step":4,"model_status":{"summary":"cloud"}})"));

  // Clears the record just completed; otherwise the null expected at the end could not show that
  // the failed attempt stored nothing.
  EXPECT_EQ(call("reset_onboarding_status_cmd"), ok("null"));
  {
    // The inner scope ends the use of this connection before the command below goes to the
    // database.
    auto conn = harness_.handle().try_state<database::AppState>()->db_manager.pool().acquire();
    ASSERT_TRUE((*conn)->execute_batch("DROP TABLE settings").has_value());
  }
  auto reply = call("complete_onboarding", R"({"model":"m"})");
  EXPECT_TRUE(reply.body.starts_with("Failed to save summary model config: ")) << reply.body;
  // The settings are written before the record, so when they fail onboarding is not marked
  // complete.
  EXPECT_EQ(call("get_onboarding_status"), ok("null"));
}

}  // namespace
}  // namespace quorvel::onboarding
