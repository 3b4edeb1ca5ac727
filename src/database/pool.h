// A bounded pool of SQLite connections to one file. A caller takes a
// connection with acquire() and gives it back by dropping the handle; a
// transaction left open on it is rolled back then. The pool is a shared
// handle: copies refer to the same connections.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "database/sqlite.h"

namespace quorvel::database {

struct PoolOptions {
  size_t max_connections = 10;
  size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  std::chrono::milliseconds idle_timeout{600'000};
  std::chrono::milliseconds max_lifetime{1'800'000};
  // How long close() waits for connections still in use.
  std::chrono::milliseconds close_timeout{5'000};
  // Once a commit leaves this many pages in the write-ahead log, a thread of
  // the pool's own folds the log into the file, so no command waits for the
  // checkpoint and its flush; 0 leaves it to SQLite on the committing
  // connection. 1000 is SQLite's own threshold.
  int checkpoint_pages = 1000;
  ConnectOptions connect;
};

class Pool;

namespace detail {

// Runs the log checkpoints asked for by commits, one at a time, on a
// connection of its own; the thread starts with the first one asked for.
class Checkpointer {
 public:
  Checkpointer(std::string path, ConnectOptions options, int pages);
  ~Checkpointer() { stop(false); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  // From the commit hook of the pool's connections.
  void committed(sqlite3* db, int log_pages);
  // Waits for a running checkpoint and ends the thread; none runs after.
  // Abandoned, its connection leaves the log as it is on closing.
  void stop(bool abandon);

 private:
  void run();

  const std::string path_;
  const ConnectOptions options_;
  const int pages_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool due_ = false;
  bool stopped_ = false;
  bool abandon_ = false;
  std::thread thread_;
};

struct PooledEntry {
  std::unique_ptr<Connection> conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point idle_since;
};

struct PoolShared {
  // First, so it goes last: the connections' commit hook points at it.
  std::unique_ptr<Checkpointer> checkpointer;
  std::string path;
  PoolOptions options;
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<PooledEntry> idle;
  size_t open = 0;  // idle + in use + being opened
  bool closed = false;
  bool abandoned = false;

  void release(PooledEntry entry);
};

}  // namespace detail

// A connection taken from the pool; it goes back when the handle goes.
class PooledConnection {
 public:
  PooledConnection(std::shared_ptr<detail::PoolShared> pool, detail::PooledEntry entry)
      : pool_(std::move(pool)), entry_(std::move(entry)) {}
  PooledConnection(PooledConnection&&) noexcept = default;
  PooledConnection& operator=(PooledConnection&&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *entry_.conn; }
  Connection* operator->() { return entry_.conn.get(); }

 private:
  std::shared_ptr<detail::PoolShared> pool_;
  detail::PooledEntry entry_;
};

class Pool {
 public:
  // Opens the first connection at once, so a file that cannot be opened or
  // read fails here.
  static DbResult<Pool> open(std::string path, PoolOptions options = {});

  // Waits up to acquire_timeout for a free connection.
  DbResult<PooledConnection> acquire() const;

  // Refuses further requests, closes idle connections and waits (up to
  // close_timeout) for those in use; a connection given back later is closed
  // then. Answers false when the wait ran out.
  bool close() const;
  bool is_closed() const;
  // Closes the pool after a failed open: no connection folds the write-ahead
  // log into the file on its way out, so a damaged log cannot spread into it.
  void abandon() const;

  // Ends the background checkpoints (the exit's own checkpoint then runs
  // alone); commits after it leave the log to grow until the pool closes.
  void stop_checkpoints() const;

  // Connections open (idle or in use), and of those idle.
  size_t size() const;
  size_t idle_count() const;

  const std::string& path() const { return shared_->path; }
  std::chrono::milliseconds close_timeout() const { return shared_->options.close_timeout; }

 private:
  explicit Pool(std::shared_ptr<detail::PoolShared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<detail::PoolShared> shared_;
};

}  // namespace quorvel::database
