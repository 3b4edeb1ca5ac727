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
  ConnectOptions connect;
};

class Pool;

namespace detail {

struct PooledEntry {
  std::unique_ptr<Connection> conn;
  std::chrono::steady_clock::time_point created;
  std::chrono::steady_clock::time_point idle_since;
};

struct PoolShared {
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
