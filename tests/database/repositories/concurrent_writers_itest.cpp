// Several writers on one database file at once, as the program has them: the
// user's clients editing summaries and deleting meetings while a recording's
// transcript save and the summary jobs write in the background. Each writer
// must wait for the others within the busy timeout; none may be refused with
// "database is locked".
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/format.h"
#include "database/repositories/meeting.h"
#include "database/repositories/repo_fixture.h"
#include "database/repositories/summary.h"
#include "database/repositories/transcript.h"
#include "json/value.h"

namespace quorvel::database {
namespace {

using quorvel::database::testing::RepoTest;

class ConcurrentWritersTest : public RepoTest, public ::testing::WithParamInterface<int> {
 protected:
  // The meetings the clients work on, each with a summary job row.
  static constexpr int kMeetings = 40;
  static constexpr int kRoundsPerClient = 60;

  void SetUp() override {
    RepoTest::SetUp();
    for (int m = 0; m < kMeetings; ++m) {
      add_meeting(quorvel::format("m{}", m));
      add_meeting(job_meeting(m));
    }
  }

  // The summary jobs' meetings, which the clients edit but never delete.
  static std::string job_meeting(int n) { return quorvel::format("job{}", n % kMeetings); }

  void add_meeting(const std::string& id) {
    sql(quorvel::format("BEGIN IMMEDIATE; INSERT OR IGNORE INTO meetings (id, title, created_at, updated_at) VALUES "
                        "('{}', 't', 'x', 'x'); INSERT OR IGNORE INTO summary_processes "
                        "(meeting_id, status, created_at, updated_at) VALUES ('{}', 'completed', 'x', 'x'); COMMIT",
                        id, id));
  }

  // Every failure, kept for the report; a locked database is the fault.
  void record(const std::string& who, const DbError& error) {
    std::lock_guard lock(failures_mutex_);
    failures_.push_back(who + ": " + error.text());
  }

  std::mutex failures_mutex_;
  std::vector<std::string> failures_;
};

TEST_P(ConcurrentWritersTest, ClientsAndBackgroundWritersNeverSeeALockedDatabase) {
  const int clients = GetParam();
  std::atomic<bool> clients_done{false};
  std::atomic<int> edits{0}, deletes{0}, background{0};

  std::vector<std::thread> threads;
  // The recording's transcript save: a new meeting with its segments, again
  // and again, until the clients are done.
  threads.emplace_back([&] {
    std::vector<api::TranscriptSegment> segments(20);
    for (size_t i = 0; i < segments.size(); ++i) {
      segments[i].id = quorvel::format("s{}", i);
      segments[i].text = "words spoken in the meeting";
      segments[i].timestamp = "00:00";
    }
    for (int n = 0; !clients_done; ++n) {
      auto saved = save_meeting_transcripts(pool(), "Recorded", segments, std::nullopt, quorvel::format("rec-{}", n));
      if (!saved) record("transcript save", saved.error());
      ++background;
    }
  });
  // The summary jobs: reset, then store a result, on every meeting in turn.
  threads.emplace_back([&] {
    for (int n = 0; !clients_done; ++n) {
      const std::string id = job_meeting(n);
      if (auto reset = create_or_reset_process(pool(), id); !reset) record("summary job reset", reset.error());
      if (auto done = mark_summary_completed(pool(), id, "{\"markdown\":\"job\"}", 1, 0.1); !done)
        record("summary job result", done.error());
      ++background;
    }
  });
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int round = 0; round < kRoundsPerClient; ++round) {
        const int m = (c * 7 + round) % kMeetings;
        const std::string id = quorvel::format("m{}", m);
        if (round % 5 == 4) {
          // Delete, then put the meeting back so the others keep finding it.
          if (auto deleted = delete_meeting_records(pool(), id); !deleted) record("delete", deleted.error());
          ++deletes;
          add_meeting(id);
        } else {
          json::Object text{{"markdown", quorvel::format("edit {} of client {}", round, c)}};
          if (auto edited = update_meeting_summary(pool(), round % 2 ? id : job_meeting(round), json::Value(std::move(text)));
              !edited)
            record("summary edit", edited.error());
          ++edits;
        }
      }
    });
  }
  for (int c = 0; c < clients; ++c) threads[2 + c].join();
  clients_done = true;
  threads[0].join();
  threads[1].join();

  std::string shown;
  for (const auto& f : failures_) shown += f + "\n";
  EXPECT_TRUE(failures_.empty()) << failures_.size() << " writes failed:\n" << shown;
  EXPECT_EQ(edits + deletes, clients * kRoundsPerClient);
  EXPECT_GT(background.load(), 0);
}

// The wait is bounded by the busy timeout: a writer that keeps the lock
// longer makes the next one fail after that time, not before and not never;
// one that gives it back within it lets the next one in.
TEST_F(RepoTest, AWriterWaitsForTheLockWithinTheBusyTimeoutOnly) {
  ConnectOptions options;
  options.busy_timeout_ms = 200;
  auto holder = std::move(*Connection::open(pool().path(), options));
  auto waiter = std::move(*Connection::open(pool().path(), options));
  using Clock = std::chrono::steady_clock;
  {
    auto held = holder->begin();
    ASSERT_TRUE(held.has_value());
    // Readers never wait in the log's mode.
    EXPECT_TRUE(waiter->query_one<int64_t>("SELECT COUNT(*) FROM meetings").has_value());
    const auto start = Clock::now();
    auto refused = waiter->begin();
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "error returned from database: (code: 5) database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(200));
    EXPECT_LT(waited, std::chrono::milliseconds(1000));
  }
  auto held = std::move(*holder->begin());
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(held.commit().has_value());
  });
  auto let_in = waiter->begin();
  release.join();
  EXPECT_TRUE(let_in.has_value());
}

INSTANTIATE_TEST_SUITE_P(Clients, ConcurrentWritersTest, ::testing::Values(2, 4, 8),
                         [](const auto& param_info) { return quorvel::format("{}Clients", param_info.param); });

}  // namespace
}  // namespace quorvel::database
