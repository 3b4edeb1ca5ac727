/*
 * Runs the connection pool against a real database file, covering its connection limit, the return
 * of connections, background checkpoints and closing. The fixture creates the file and its table
 * first, because opening a pool does not create a missing file. A connection goes back when its
 * PooledConnection is destroyed, so the inner scopes and moves in these tests mark the moment of
 * return.
 */
#include "database/pool.h"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "database/temp_dir.h"
#include "support/wait.h"

namespace quorvel::database {
namespace {

using namespace std::chrono_literals;
using quorvel::database::testing::TempDir;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectOptions create;
    create.create_if_missing = true;
    // WAL mode is stored in the database file, so it outlasts this connection and applies to the
    // pool opened later.
    create.journal_mode = "WAL";
    auto conn = *Connection::open(dir_.file("pool.sqlite"), create);
    ASSERT_TRUE(conn->execute_batch("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT)"));
  }
  // Both timeouts are overwritten, so values a test sets for them have no effect; the other
  // options pass through.
  Pool open(PoolOptions options = {}) {
    options.acquire_timeout = 100ms;
    options.close_timeout = 200ms;
    auto pool = Pool::open(dir_.file("pool.sqlite"), options);
    EXPECT_TRUE(pool.has_value()) << pool.error().text();
    return *pool;
  }
  TempDir dir_;
};

TEST_F(PoolTest, OpensNoMissingFile) {
  auto pool = Pool::open(dir_.file("absent.sqlite"));
  ASSERT_FALSE(pool.has_value());
  EXPECT_EQ(pool.error().text(), "error returned from database: (code: 14) unable to open database file");
  // The refused open must not leave an empty file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.file("absent.sqlite")));
}

// A commit that leaves the log past the threshold is folded into the file by
// the pool's own thread, with no further call; a stopped pool folds no more.
TEST_F(PoolTest, LongLogsAreCheckpointedInTheBackground) {
  PoolOptions options;
  options.checkpoint_pages = 50;
  Pool pool = open(options);
  const auto main_file = std::filesystem::path(dir_.file("pool.sqlite"));
  // With 4096-byte pages only one 3000-byte row fits on each, so 200 rows fill about 200 pages,
  // well past the threshold of 50.
  const auto write_pages = [&](int first) {
    auto conn = *pool.acquire();
    auto tx = *conn->begin();
    for (int i = first; i < first + 200; ++i) ASSERT_TRUE(conn->execute("INSERT INTO t VALUES (?, ?)", i, std::string(3000, 'x')));
    ASSERT_TRUE(tx.commit());
  };
  const auto before = std::filesystem::file_size(main_file);
  write_pages(0);
  // Committed pages stay in the log until a checkpoint, so growth of the main file shows that one
  // ran. It happens on another thread, hence the polling.
  EXPECT_TRUE(quorvel::testing::wait_until([&] { return std::filesystem::file_size(main_file) >= before + 150 * 4096; }))
      << std::filesystem::file_size(main_file);

  pool.stop_checkpoints();
  const auto stopped_at = std::filesystem::file_size(main_file);
  // Starting at 1000 keeps the new ids clear of 0 to 199, already in the table.
  write_pages(1000);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(std::filesystem::file_size(main_file), stopped_at);
}

TEST_F(PoolTest, HandsOutAtMostMaxConnectionsThenTimesOut) {
  PoolOptions options;
  options.max_connections = 3;
  Pool pool = open(options);
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) held.push_back(*pool.acquire());
  EXPECT_EQ(pool.size(), 3u);
  auto fourth = pool.acquire();
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().text(), "pool timed out while waiting for an open connection");

  // A connection given back wakes a waiter.
  auto waiter = std::async(std::launch::async, [&] { return pool.acquire().has_value(); });
  // Lets the waiter block first, while staying well inside its 100 ms acquire timeout.
  std::this_thread::sleep_for(20ms);
  held.pop_back();
  EXPECT_TRUE(waiter.get());
  EXPECT_LE(pool.size(), 3u);
}

TEST_F(PoolTest, RollsBackATransactionLeftOpenOnReturn) {
  Pool pool = open();
  {
    auto conn = *pool.acquire();
    ASSERT_TRUE(conn->execute_batch("BEGIN"));
    ASSERT_TRUE(conn->execute("INSERT INTO t (v) VALUES (?)", "left open"));
  }
  auto conn = *pool.acquire();
  EXPECT_FALSE(conn->in_transaction());
  EXPECT_EQ(*conn->query_one<int64_t>("SELECT count(*) FROM t"), 0);
  // This setting belongs to a connection, not the file, so it is read again after the rollback.
  EXPECT_EQ(*conn->query_one<int64_t>("PRAGMA foreign_keys"), 1);
}

TEST_F(PoolTest, ClosedPoolRefusesAndWaitsForConnectionsInUse) {
  Pool pool = open();
  auto held = *pool.acquire();
  auto waiter = std::async(std::launch::async, [&] {
    // Give close() time to start waiting, then return the connection.
    std::this_thread::sleep_for(50ms);
    // The local takes over the connection and returns it when the lambda ends, about 50 ms in and
    // within the 200 ms close bound.
    auto dropped = std::move(held);
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(pool.close());
  waiter.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(pool.size(), 0u);
  auto refused = pool.acquire();
  EXPECT_EQ(refused.error().text(), "attempted to acquire a connection on a closed pool");
}

TEST_F(PoolTest, CloseGivesUpWaitingAfterItsBound) {
  Pool pool = open();
  auto held = *pool.acquire();
  EXPECT_FALSE(pool.close());  // 200 ms bound
  EXPECT_EQ(pool.size(), 1u);
  { auto dropped = std::move(held); }
  EXPECT_EQ(pool.size(), 0u);  // closed when given back
}

}  // namespace
}  // namespace quorvel::database
