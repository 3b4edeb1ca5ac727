/*
 * These tests cover the state of summary jobs and the user's own templates. The job tests drive
 * one meeting's row from pending to completed, failed or cancelled, and check that an earlier
 * result outlives a run that does not finish. The template tests check the listing order, how a
 * damaged row is treated, and when a lookup passes on to the loader for built-in templates.
 */
#include "database/repositories/summary.h"

#include "database/repositories/repo_fixture.h"
#include "database/repositories/user_template.h"
#include "base/log.h"
#include "json/json.h"
#include "support/log_expect.h"

namespace quorvel::database {
namespace {

using quorvel::database::testing::RepoTest;

class SummaryRepoTest : public RepoTest {
 protected:
  void SetUp() override {
    RepoTest::SetUp();
    // The job calls need a meeting to belong to. Its times are the dummy 'x', so a test can tell
    // when updated_at has been rewritten.
    sql("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 't', 'x', 'x');");
  }
  // Unwraps the database result and then the optional row, so a test must have created the job row
  // before calling it.
  SummaryProcessRow row() { return get_summary_data(pool(), "m1").value().value(); }
};

TEST_F(SummaryRepoTest, LifecycleKeepsAndRestoresTheBackup) {
  ASSERT_TRUE(create_or_reset_process(pool(), "m1").has_value());
  EXPECT_EQ(row().status, "PENDING");
  ASSERT_TRUE(mark_summary_completed(pool(), "m1", "R0", 3, 1.5).has_value());
  EXPECT_EQ(row().result, "R0");
  EXPECT_EQ(row().chunk_count, 3);

  struct Case {
    bool fail;
    std::string status;
    std::string error;
  };
  // Failing and cancelling must restore the old result alike; only the status and the error text
  // differ. The second round also shows that the result restored by the first can be backed up
  // again.
  for (const Case& c : {Case{true, "failed", "boom"}, Case{false, "cancelled", "Generation was cancelled by user"}}) {
    ASSERT_TRUE(create_or_reset_process(pool(), "m1").has_value());
    // Resetting the job copied the finished result "R0" into the backup.
    EXPECT_EQ(row().result_backup, "R0");
    // Puts a newer result in place, as an unfinished run might. Without it, "R0" below could
    // simply be the value that was never replaced.
    sql("UPDATE summary_processes SET result = 'R1' WHERE meeting_id = 'm1';");
    ASSERT_TRUE((c.fail ? mark_summary_failed(pool(), "m1", "boom") : mark_summary_cancelled(pool(), "m1")).has_value());
    const SummaryProcessRow after = row();
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.error, c.error);
    EXPECT_EQ(after.result, "R0");
    // The backup is used up once restored, so a later failure cannot bring back an outdated
    // result.
    EXPECT_EQ(after.result_backup, std::nullopt);
    EXPECT_EQ(after.result_backup_timestamp, std::nullopt);
    EXPECT_EQ(after.updated_at, after.end_time);
  }
  // Without a backup the result stays.
  ASSERT_TRUE(mark_summary_cancelled(pool(), "m1").has_value());
  EXPECT_EQ(row().result, "R0");
  // Cancelling a meeting that has no job succeeds and does nothing visible to the caller.
  EXPECT_TRUE(mark_summary_cancelled(pool(), "unknown").has_value());
}

TEST_F(SummaryRepoTest, EditedSummaryIsStoredEvenWithoutAJobRow) {
  auto summary = json::parse(R"({"b":1,"a":"x"})");
  ASSERT_TRUE(summary.has_value());
  // An unknown meeting answers false, and no job row is left behind for it.
  EXPECT_EQ(update_meeting_summary(pool(), "nobody", *summary).value(), false);
  EXPECT_EQ(scalar<int64_t>("SELECT COUNT(*) FROM summary_processes"), 0);

  EXPECT_EQ(update_meeting_summary(pool(), "m1", *summary).value(), true);
  EXPECT_EQ(row().status, "completed");
  // The stored text has its keys in sorted order, although the input had "b" first.
  EXPECT_EQ(row().result, R"({"a":"x","b":1})");
  // Saving the summary also marks the meeting itself as changed.
  EXPECT_NE(scalar<std::string>("SELECT updated_at FROM meetings"), "x");
}

class UserTemplateRepoTest : public RepoTest {};

TEST_F(UserTemplateRepoTest, ListedNewestFirstAndBadRowsSkipped) {
  // 'a' and 'b' share a creation time and are inserted in reverse, so their order in the list must
  // come from a tie-break. 'bad' is the newest but holds an object where a list of sections is
  // expected.
  sql("INSERT INTO user_templates (id, name, description, sections_json, created_at, updated_at) VALUES "
      "('b', 'B', 'd', '[]', '2026-01-01 10:00:00', '2026-01-01 10:00:00'),"
      "('a', 'A', 'd', '[{\"title\":\"T\",\"instruction\":\"i\",\"format\":\"paragraph\"}]', "
      "'2026-01-01 10:00:00', '2026-01-01 10:00:00'),"
      "('c', 'C', 'd', '[]', '2026-01-02 09:00:00', '2026-01-02 09:00:00'),"
      "('bad', 'X', 'd', '{}', '2026-01-03 09:00:00', '2026-01-03 09:00:00');");
  log::ScopedCapture logs;
  auto list = list_user_templates(pool());
  ASSERT_TRUE(list.has_value()) << list.error();
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  // The newest comes first, then "a" before "b" for the equal times; the damaged row is dropped
  // without failing the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ((*list)[1].sections.size(), 1u);
  EXPECT_EQ((*list)[1].created_at, "2026-01-01 10:00:00");
  EXPECT_TRUE(logged(logs, "Skipping user template 'bad' with invalid sections JSON: "));

  // Shared because the loader may be copied: each copy then records its calls in the same list.
  auto loader_calls = std::make_shared<std::vector<std::string>>();
  TemplateLoader loader = [loader_calls](std::string_view id) -> Result<summary::Template> {
    loader_calls->emplace_back(id);
    if (id == "standard_meeting") return summary::Template{"Standard", "built in", {}};
    return Errf("Template '{}' not found", id);
  };
  EXPECT_EQ(get_user_template(pool(), "a", loader).value().name, "A");
  EXPECT_EQ(get_user_template(pool(), "standard_meeting", loader).value().name, "Standard");
  EXPECT_EQ(get_user_template(pool(), "zzz", loader).error(), "Template 'zzz' not found");
  // A damaged stored template is an error here, though the list skips it. It is not replaced by a
  // built-in one.
  EXPECT_TRUE(get_user_template(pool(), "bad", loader).error().starts_with(
      "Stored user template 'bad' has invalid sections JSON: "));
  // The loader was asked only for ids without a stored row, so "a" and "bad" are absent.
  EXPECT_EQ(*loader_calls, (std::vector<std::string>{"standard_meeting", "zzz"}));
}

TEST_F(UserTemplateRepoTest, CreateReplaceDelete) {
  const std::vector<summary::TemplateSection> sections{{"T", "i", "list", std::nullopt, std::nullopt}};
  EXPECT_EQ(user_template_exists(pool(), "t1").value(), false);
  ASSERT_TRUE(create_user_template(pool(), "t1", "One", "d", sections).has_value());
  EXPECT_EQ(user_template_exists(pool(), "t1").value(), true);
  // Creating never replaces: a used id fails, and changing a template takes the update call.
  EXPECT_TRUE(create_user_template(pool(), "t1", "One", "d", sections).error().starts_with(
      "Failed to create user template 't1': "));
  // An update may leave a template with no sections at all.
  ASSERT_TRUE(update_user_template(pool(), "t1", "Uno", "d", {}).has_value());
  EXPECT_EQ(list_user_templates(pool()).value()[0].name, "Uno");
  // Updating or deleting an unknown id is an error, where the meeting calls would answer false.
  EXPECT_EQ(update_user_template(pool(), "t2", "x", "d", {}).error(), "User template 't2' not found");
  ASSERT_TRUE(delete_user_template(pool(), "t1").has_value());
  EXPECT_EQ(delete_user_template(pool(), "t1").error(), "User template 't1' not found");
}

}  // namespace
}  // namespace quorvel::database
