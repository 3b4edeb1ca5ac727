/*
 * Lends SQLite connections to one file, up to a set limit, and checkpoints the write-ahead log on
 * a thread beside them. Pool::open opens the first connection; acquire() reuses an idle one, opens
 * another while there is room, or waits; the handle's destructor passes its entry to release(),
 * which keeps or closes it. Once the pool is shared, one mutex guards the count, the idle list and
 * the closed flag. Commits reach the checkpointer through a hook in the connect options, which
 * must be set before a connection opens.
 */
#include "database/pool.h"

#include <system_error>
#include <utility>

#include "base/log.h"

namespace quorvel::database {

using Clock = std::chrono::steady_clock;

namespace detail {

namespace {
constexpr std::string_view kPoolTarget = "app_lib::database::pool";
}  // namespace

Checkpointer::Checkpointer(std::string path, ConnectOptions options, int pages)
    : path_(std::move(path)), options_(std::move(options)), pages_(pages) {}

void Checkpointer::committed(sqlite3* db, int log_pages) {
  if (log_pages < pages_) return;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    // A flag and not a count: commits that arrive while a checkpoint runs merge into one more
    // round.
    due_ = true;
    if (!thread_.joinable()) {
      try {
        thread_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: checkpoint here, as SQLite itself would.
        due_ = false;
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        return;
      }
    }
  }
  wake_.notify_one();
}

void Checkpointer::stop(bool abandon) {
  // Moved out under the lock, so a later call finds nothing to join, and joined without it,
  // because run() must take the mutex again before it can see stopped_ and return.
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    abandon_ = abandon_ || abandon;
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void Checkpointer::run() {
  std::unique_ptr<Connection> conn;
  std::unique_lock lock(mutex_);
  while (true) {
    // Stopping wins over a request still pending, which is then dropped.
    wake_.wait(lock, [&] { return due_ || stopped_; });
    if (stopped_) break;
    // Cleared before the work, so that a commit during the checkpoint sets it again and gets a
    // round of its own.
    due_ = false;
    lock.unlock();
    if (!conn) {
      auto opened = Connection::open(path_, options_);
      if (opened) {
        conn = std::move(*opened);
      } else {
        log::warn(kPoolTarget, "Failed to open a connection for checkpoints: {}", opened.error().text());
      }
    }
    // Passive: it copies what no reader still needs and waits for no one.
    if (conn && sqlite3_wal_checkpoint_v2(conn->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
                    SQLITE_OK) {
      log::warn(kPoolTarget, "WAL checkpoint failed (non-fatal): {}", conn->last_error().text());
    }
    lock.lock();
  }
  if (conn && abandon_) conn->abandon();
  lock.unlock();
}

void PoolShared::release(PooledEntry entry) {
  // A transaction left open by an error must not leak into the next user.
  if (entry.conn && entry.conn->in_transaction()) {
    // A connection that cannot roll back is not reused; the null entry then only frees its slot
    // below.
    if (!entry.conn->execute_batch("ROLLBACK")) entry.conn.reset();
  }
  const auto now = Clock::now();
  const bool expired = now - entry.created >= options.max_lifetime;
  std::unique_ptr<Connection> to_close;
  {
    std::lock_guard lock(mutex);
    if (closed || expired || !entry.conn) {
      if (abandoned && entry.conn) entry.conn->abandon();
      to_close = std::move(entry.conn);
      --open;
    } else {
      entry.idle_since = now;
      idle.push_back(std::move(entry));
    }
  }
  // All waiters, because acquire() and close() share this condition variable: waking just one
  // could pick a waiter that cannot use the change.
  changed.notify_all();
  // to_close is closed here, outside the lock.
}

}  // namespace detail

PooledConnection::~PooledConnection() {
  // A moved-from handle has a null pool_, so an entry is released once however often its handle
  // was moved.
  if (pool_) pool_->release(std::move(entry_));
}

DbResult<Pool> Pool::open(std::string path, PoolOptions options) {
  auto shared = std::make_shared<detail::PoolShared>();
  shared->path = std::move(path);
  shared->options = std::move(options);
  if (shared->options.checkpoint_pages > 0) {
    ConnectOptions own = shared->options.connect;
    own.cache_size_kib = 0;
    own.create_if_missing = false;
    own.journal_mode.reset();
    shared->checkpointer = std::make_unique<detail::Checkpointer>(shared->path, std::move(own),
                                                                  shared->options.checkpoint_pages);
    detail::Checkpointer* checkpointer = shared->checkpointer.get();
    shared->options.connect.on_wal_commit = [checkpointer](sqlite3* db, int pages) {
      checkpointer->committed(db, pages);
    };
  }
  auto conn = TRY(Connection::open(shared->path, shared->options.connect));
  const auto now = Clock::now();
  shared->open = 1;
  shared->idle.push_back(detail::PooledEntry{std::move(conn), now, now});
  return Pool(std::move(shared));
}

DbResult<PooledConnection> Pool::acquire() const {
  auto& s = *shared_;
  const auto deadline = Clock::now() + s.options.acquire_timeout;
  std::vector<std::unique_ptr<Connection>> stale;  // closed outside the lock
  std::unique_lock lock(s.mutex);
  while (true) {
    if (s.closed) return DbErr(DbError::pool_closed());
    const auto now = Clock::now();
    while (!s.idle.empty()) {
      detail::PooledEntry entry = std::move(s.idle.back());
      s.idle.pop_back();
      // A stale entry gives up its slot. With ten open and two idle, both stale, open falls to 8
      // and the new connection below takes it to 9.
      if (now - entry.idle_since >= s.options.idle_timeout || now - entry.created >= s.options.max_lifetime) {
        stale.push_back(std::move(entry.conn));
        --s.open;
        continue;
      }
      lock.unlock();
      stale.clear();
      return PooledConnection(shared_, std::move(entry));
    }
    if (s.open < s.options.max_connections) {
      // The slot is taken before the lock is let go, so callers opening at the same time cannot
      // together exceed max_connections. A failed open gives it back and wakes the waiters, who
      // may now use it.
      ++s.open;
      lock.unlock();
      stale.clear();
      auto conn = Connection::open(s.path, s.options.connect);
      if (!conn) {
        {
          std::lock_guard relock(s.mutex);
          --s.open;
        }
        s.changed.notify_all();
        return DbErr(std::move(conn).error());
      }
      const auto opened = Clock::now();
      return PooledConnection(shared_, detail::PooledEntry{std::move(*conn), opened, opened});
    }
    if (s.changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      // One last look: a connection may have come back with the time-out.
      if (!s.closed && (!s.idle.empty() || s.open < s.options.max_connections)) continue;
      if (s.closed) return DbErr(DbError::pool_closed());
      return DbErr(DbError::pool_timed_out());
    }
  }
}

void Pool::stop_checkpoints() const {
  if (shared_->checkpointer) shared_->checkpointer->stop(false);
}

bool Pool::close() const {
  auto& s = *shared_;
  stop_checkpoints();
  std::vector<detail::PooledEntry> idle;
  std::unique_lock lock(s.mutex);
  s.closed = true;
  idle.swap(s.idle);
  // What is left is in use or being opened: with 3 open and 2 idle, open becomes 1 and the wait
  // below ends when that one is released.
  s.open -= idle.size();
  s.changed.notify_all();
  lock.unlock();
  idle.clear();
  lock.lock();
  return s.changed.wait_for(lock, s.options.close_timeout, [&] { return s.open == 0; });
}

void Pool::abandon() const {
  auto& s = *shared_;
  if (s.checkpointer) s.checkpointer->stop(true);
  std::vector<detail::PooledEntry> idle;
  {
    std::lock_guard lock(s.mutex);
    s.closed = true;
    s.abandoned = true;
    idle.swap(s.idle);
    s.open -= idle.size();
  }
  s.changed.notify_all();
  // This has to come before the vector is destroyed, since closing is when the log would be folded
  // in. Connections still in use get the same call in release(), through the abandoned flag.
  for (auto& entry : idle) entry.conn->abandon();
}

bool Pool::is_closed() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->closed;
}

size_t Pool::size() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

size_t Pool::idle_count() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->idle.size();
}

}  // namespace quorvel::database
