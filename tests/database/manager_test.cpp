/*
 * Tests how a database folder is opened, recovered and closed, from a missing file to a damaged
 * one. Each test works in its own temporary folder: it may put files there, calls open(), then
 * judges the outcome by the captured log, the folder's contents and SQL run over the pool. raw()
 * reaches the same files around the manager, to prepare them or to look at them from outside. Many
 * log and error texts are matched word for word, so a reworded message breaks tests here. Pool
 * connections sit in inner blocks where they have to be returned before the manager closes.
 */
#include "base/format.h"
#include "database/manager.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "database/migrations.h"
#include "database/models.h"
#include "database/temp_dir.h"
#include "support/file_bytes.h"
#include "support/log_expect.h"

namespace quorvel::database {
namespace {

namespace fs = std::filesystem;
using quorvel::testing::write_bytes;
using quorvel::testing::read_bytes;
using namespace std::chrono_literals;
using quorvel::database::testing::TempDir;

// The mask keeps all twelve permission bits, set-id and sticky included, so a comparison with
// owner read and write demands exactly 0600. Symbolic links are followed.
fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

// A write-ahead log that SQLite accepts (valid header, salts and checksums)
// and whose one committed frame overwrites the given page with garbage, as a
// log left over from another file would.
std::string damaging_wal(uint32_t page_size, uint32_t page, uint32_t db_pages) {
  // The result is a 32-byte header, a 24-byte frame header and one page, 4152 bytes for a page
  // size of 4096. Nothing in it names the database it belongs to, which is why SQLite takes it for
  // the log of whatever file it lies beside.
  std::string wal;
  // The format stores integers big-endian: 4096 is written as 00 00 10 00.
  auto put32 = [&](uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) wal.push_back(static_cast<char>((v >> shift) & 0xFF));
  };
  auto get32 = [&](size_t at) {
    uint32_t v = 0;
    // Without the cast a byte such as 0xFF could be sign-extended and overwrite the higher bits.
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(wal[at + k]);
    return v;
  };
  // The sums are not reset between header and frame, because a frame's checksum continues from the
  // one before it. The header must therefore be summed first.
  uint32_t s0 = 0, s1 = 0;
  auto sum = [&](size_t from, size_t to) {  // big-endian words (magic ...683)
    // Words are taken in pairs, so a range must be a multiple of eight bytes long. Starting from
    // zero, the words 1 and 2 give s0 = 1 and s1 = 3; overflow wraps, as the format expects.
    for (size_t i = from; i < to; i += 8) {
      s0 += get32(i) + s1;
      s1 += get32(i + 4) + s0;
    }
  };
  const uint32_t salt1 = 0x11223344, salt2 = 0x55667788;
  put32(0x377f0683);
  put32(3007000);
  put32(page_size);
  put32(0);
  put32(salt1);
  put32(salt2);
  // The six words written so far are covered; the two sums then fill bytes 24 to 31.
  sum(0, 24);
  put32(s0);
  put32(s1);
  const size_t frame = wal.size();
  put32(page);
  put32(db_pages);  // non-zero: a commit frame
  // SQLite accepts a frame only if its salts equal those in the header.
  put32(salt1);
  put32(salt2);
  wal.append(8, '\0');  // checksum, filled in below
  wal.append(page_size, '\xFF');
  // Of the frame header only the page number and the database size are summed; the salts and the
  // checksum's own place are left out. With frame at 32 that means bytes 32 to 39, then the page
  // from byte 56 on.
  sum(frame, frame + 8);
  sum(frame + 24, frame + 24 + page_size);
  // The placeholder is cut out and the real sums go in at the same offset, 48, so the page data
  // ends up where it was.
  wal.replace(frame + 16, 8, "");
  const std::string sum_bytes = [&] {
    std::string b;
    for (uint32_t v : {s0, s1})
      for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<char>((v >> shift) & 0xFF));
    return b;
  }();
  wal.insert(frame + 16, sum_bytes);
  return wal;
}

// A new fixture per test means a new folder and a new log capture. The app folder is not created
// here: open() makes it, or a test does so before it writes files of its own.
class ManagerTest : public ::testing::Test {
 protected:
  fs::path app() const { return dir_.path() / "app"; }
  fs::path db() const { return app() / kDatabaseFileName; }
  fs::path legacy() const { return app() / kLegacyFileName; }

  DatabaseSettings settings() const {
    DatabaseSettings s;
    // Short limits keep the tests that run into a busy or held connection quick. The 200 ms also
    // appear in a warning that a test below matches, so the two have to change together.
    s.pool.acquire_timeout = 500ms;
    s.pool.close_timeout = 200ms;
    s.pool.connect.busy_timeout_ms = 50;
    return s;
  }
  DbResult<DatabaseManager> open() { return DatabaseManager::open(app(), settings()); }

  // A database file made by a full open and closed again.
  void make_database() {
    // A failed ASSERT_TRUE leaves only this helper, not the calling test. The explicit close folds
    // the log in, so the caller finds a main file that is complete by itself.
    auto manager = open();
    ASSERT_TRUE(manager.has_value()) << manager.error().text();
    manager->checkpoint_and_close();
  }

  std::unique_ptr<Connection> raw(const fs::path& path, bool create = false) {
    ConnectOptions o;
    o.create_if_missing = create;
    auto conn = Connection::open(path.native(), o);
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. A failed open
    // is recorded here and gives the caller null.
    EXPECT_TRUE(conn.has_value()) << conn.error().text();
    return conn ? std::move(*conn) : nullptr;
  }

  int64_t count(const Pool& pool, const std::string& sql) {
    // The connection is a local and is given up on return, so counting leaves none in use for a
    // later close to wait on.
    auto conn = *pool.acquire();
    return *conn->query_one<int64_t>(sql);
  }

  TempDir dir_;
  log::ScopedCapture logs_;
};

TEST_F(ManagerTest, CreatesAMissingDatabasePrivateAndInWalMode) {
  auto manager = open();
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  EXPECT_TRUE(logged(logs_, "Creating database at " + db().string()));
  EXPECT_TRUE(logged(logs_, "Legacy backend DB path: " + legacy().string()));
  EXPECT_TRUE(logged(logs_, "Database opened successfully"));
  // One entry per known migration shows that open() ran the whole list on the new file.
  EXPECT_EQ(count(manager->pool(), quorvel::format("SELECT count(*) FROM {}", kMigrationsTable)),
            static_cast<int64_t>(migrations().size()));
  {
    auto conn = *manager->pool().acquire();
    EXPECT_EQ(*conn->query_one<std::string>("PRAGMA journal_mode"), "wal");
    ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)", "m",
                              "t", DateTimeUtc::now().to_rfc3339(), DateTimeUtc::now().to_rfc3339()));
  }
  // The log and shared-memory files are checked while the manager is still open, since SQLite
  // normally deletes both when the last connection closes.
  EXPECT_EQ(mode(app()), fs::perms::owner_all);
  EXPECT_EQ(mode(db()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(app() / kWalFileName), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode(app() / kShmFileName), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(is_first_launch(app()));
}

TEST_F(ManagerTest, OpensAPresentFileInPlaceAndIgnoresTheLegacyOne) {
  make_database();
  write_bytes(legacy(), "not even a database");
  // make_database() has logged a creation of its own, which would fail the checks below.
  logs_->clear();
  auto manager = open();
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  EXPECT_FALSE(logged(logs_, "Creating database"));
  EXPECT_FALSE(logged(logs_, "Copying database"));
}

TEST_F(ManagerTest, CopiesTheLegacyFileWithWhatItsLogHoldsAndKeepsIt) {
  struct Case {
    const char* journal_mode;
  };
  // The copy is tried with the row still in the log and with the row already in the main file.
  for (const Case c : {Case{"wal"}, Case{"delete"}}) {
    SCOPED_TRACE(c.journal_mode);
    fs::remove_all(app());
    fs::create_directories(app());
    auto writer = raw(legacy(), true);
    // With automatic checkpoints off, SQLite does not fold the log into the legacy file during the
    // writes. A copy of the main file alone would then miss the row in WAL mode.
    ASSERT_TRUE(writer->execute_batch(quorvel::format(
        "PRAGMA journal_mode = {}; PRAGMA wal_autocheckpoint = 0;"
        "CREATE TABLE meetings (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL,"
        " updated_at TEXT NOT NULL);"
        "INSERT INTO meetings VALUES ('meeting-1', 'From legacy', '2025-01-01 10:00:00', '2025-01-01 10:00:00');",
        c.journal_mode)));
    // The writer stays open, so in WAL mode the rows are only in the log.
    auto manager = open();
    ASSERT_TRUE(manager.has_value()) << manager.error().text();
    EXPECT_TRUE(logged(logs_, quorvel::format("Copying database from {} to {}", legacy().string(), db().string())));
    EXPECT_EQ(count(manager->pool(), "SELECT count(*) FROM meetings WHERE title = 'From legacy'"), 1);
    {
      // The copy keeps the journal mode of its source: a legacy file in delete mode is not
      // switched to WAL, although a newly created database is in WAL mode.
      auto conn = *manager->pool().acquire();
      EXPECT_EQ(*conn->query_one<std::string>("PRAGMA journal_mode"), c.journal_mode);
    }
    EXPECT_EQ(mode(db()), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(legacy()));
    // Still just the meetings table: the migrations ran on the copy. Had they touched the legacy
    // file, it would have gained the bookkeeping table too.
    EXPECT_EQ(*writer->query_one<int64_t>("SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), 1);
    manager->checkpoint_and_close();
  }
}

TEST_F(ManagerTest, ALegacyFileThatIsNoDatabaseIsNotCopied) {
  fs::create_directories(app());
  write_bytes(legacy(), std::string(4096, 'x'));
  auto from_legacy = open();
  ASSERT_FALSE(from_legacy.has_value());
  EXPECT_EQ(from_legacy.error().text(), quorvel::format("\"{}\" is not a database of this program (it is no SQLite "
                                                        "file); it was left as it is. Move it away to start afresh",
                                                        legacy().string()));
  EXPECT_FALSE(fs::exists(db()));
  EXPECT_EQ(read_bytes(legacy()), std::string(4096, 'x'));
}

// The names and bytes of every file in the folder.
std::map<std::string, std::string> folder_bytes(const fs::path& folder) {
  // Anything but a regular file is listed without being read. Reading the named pipe would block,
  // and the link to the device would never come to an end.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder))
    files[entry.path().filename().string()] = entry.is_regular_file() ? read_bytes(entry.path()) : "";
  return files;
}

TEST_F(ManagerTest, AFileThatIsNotOursIsRefusedByNameAndLeftAsItIs) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const auto foreign = [this](const char* journal) {
    // The journal mode is captured by value because the returned function runs after the outer one
    // has ended.
    return [this, journal](const fs::path& path) {
      auto conn = raw(path, true);
      ASSERT_TRUE(conn->execute_batch(quorvel::format("PRAGMA journal_mode = {}; CREATE TABLE notes (body TEXT);"
                                                      "INSERT INTO notes VALUES ('mine')",
                                                      journal)));
    };
  };
  // Each entry makes one kind of foreign file at the path it is given. All eight run at both
  // paths, sixteen rounds in total.
  const Case cases[] = {
      {"no SQLite file", [](const fs::path& path) { write_bytes(path, std::string(4096, 'y')); }},
      {"too short for a header", [](const fs::path& path) { write_bytes(path, "SQLite"); }},
      {"another program's database", foreign("DELETE")},
      {"another program's database in WAL mode", foreign("WAL")},
      // A table of the legacy name without the legacy columns.
      {"another program's meetings table",
       [this](const fs::path& path) {
         ASSERT_TRUE(raw(path, true)->execute_batch("CREATE TABLE meetings (x INTEGER); INSERT INTO meetings VALUES (7)"));
       }},
      {"a meetings table lacking created_at",
       [this](const fs::path& path) {
         ASSERT_TRUE(raw(path, true)->execute_batch("CREATE TABLE meetings (id TEXT, title TEXT, notes TEXT)"));
       }},
      // Neither is opened: the pipe would hold the open, the device give
      // bytes without end.
      {"a named pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to a device", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
  };
  // The legacy copy is judged as the database is: nothing is made from it.
  for (const fs::path& at : {db(), legacy()}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(quorvel::format("{} at {}", c.name, at.filename().string()));
      fs::remove_all(app());
      fs::create_directories(app());
      c.make(at);
      // Taken once the file is in place, so that any file added, changed or removed by the attempt
      // shows as a difference, a log or shared-memory file beside a WAL database included.
      const auto before = folder_bytes(app());
      logs_->clear();
      auto opened = open();
      ASSERT_FALSE(opened.has_value());
      EXPECT_NE(opened.error().text().find(quorvel::format("\"{}\" is not a database of this program", at.string())),
                std::string::npos)
          << opened.error().text();
      EXPECT_FALSE(logged(logs_, "Attempting recovery"));
      EXPECT_EQ(folder_bytes(app()), before);
      // Each of these files counts as an earlier launch when it lies at the database path, even
      // though it is refused. A legacy file alone does not.
      EXPECT_EQ(is_first_launch(app()), at == legacy());
    }
  }
}

TEST_F(ManagerTest, ADamagedLogIsMovedAsideAndTheOpenRetriedOnce) {
  make_database();
  // The bookkeeping table's root page is the target because the migration run reads that table on
  // each open. A page of 0xFF bytes has no valid b-tree type, so SQLite answers with code 11.
  uint32_t root = 0;
  {
    auto conn = raw(db());
    root = static_cast<uint32_t>(*conn->query_one<int64_t>(
        quorvel::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'", kMigrationsTable)));
  }
  // The raw connection is gone by now, so the size is settled. The frame repeats the current page
  // count and thus replaces one page without resizing the database. The sums here rely on SQLite's
  // default page size of 4096.
  const auto pages = static_cast<uint32_t>(fs::file_size(db()) / 4096);
  const std::string wal = damaging_wal(4096, root, pages);
  write_bytes(app() / kWalFileName, wal);
  write_bytes(app() / kShmFileName, std::string(32768, '\0'));
  const std::string main_before = read_bytes(db());
  logs_->clear();

  auto manager = open();
  ASSERT_TRUE(manager.has_value()) << manager.error().text();
  const std::string text = logs_->text();
  EXPECT_NE(text.find("Database appears corrupted, likely due to orphaned WAL file. Attempting recovery..."),
            std::string::npos);
  EXPECT_NE(text.find("Error details: while executing migrations: error returned from database: (code: 11) "
                      "database disk image is malformed"),
            std::string::npos)
      << text;
  // The suffix follows the full file name, so the kept log no longer has the name SQLite looks for
  // beside the database.
  const fs::path kept_wal = app() / (std::string(kWalFileName) + ".pre-recovery");
  const fs::path kept_shm = app() / (std::string(kShmFileName) + ".pre-recovery");
  EXPECT_NE(text.find(quorvel::format("Moved orphaned WAL file \"{}\" to \"{}\"", (app() / kWalFileName).string(),
                                      kept_wal.string())),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Moved orphaned SHM file"), std::string::npos);
  EXPECT_NE(text.find("Retrying database connection after WAL cleanup..."), std::string::npos);
  EXPECT_NE(text.find("Database opened successfully after WAL recovery"), std::string::npos);
  // The log is kept byte for byte; the main file was not rewritten by the
  // recovery (the retry opened it as it was).
  EXPECT_EQ(read_bytes(kept_wal), wal);
  EXPECT_TRUE(fs::exists(kept_shm));
  // This is the table the log would have ruined, so a full count shows that its page was not
  // merged.
  EXPECT_EQ(count(manager->pool(), quorvel::format("SELECT count(*) FROM {}", kMigrationsTable)),
            static_cast<int64_t>(migrations().size()));
  manager->checkpoint_and_close();
  EXPECT_EQ(read_bytes(db()).size(), main_before.size());

  // A second recovery keeps the first one's files.
  write_bytes(app() / kWalFileName, wal);
  // The same bytes are accepted again, since their checksums depend on nothing outside the log.
  // The plain name is taken by now, so the second copy gets a number.
  ASSERT_TRUE(open().has_value());
  EXPECT_EQ(read_bytes(kept_wal), wal);
  EXPECT_EQ(read_bytes(app() / (std::string(kWalFileName) + ".2.pre-recovery")), wal);
}

TEST_F(ManagerTest, ARetryThatFailsTooIsTheLastAttempt) {
  make_database();
  uint32_t root = 0;
  {
    auto conn = raw(db());
    root = static_cast<uint32_t>(*conn->query_one<int64_t>(
        quorvel::format("SELECT rootpage FROM sqlite_schema WHERE name = '{}'", kMigrationsTable)));
  }
  // Damage the main file itself: no log to blame.
  std::string bytes = read_bytes(db());
  // SQLite numbers pages from 1, so page 3, for example, starts at byte 8192. Page 1 holds the
  // file header and the schema and stays whole; the file is still recognised as a database and the
  // failure comes later, in the migrations.
  bytes.replace((root - 1) * 4096, 4096, std::string(4096, '\xFF'));
  write_bytes(db(), bytes);
  logs_->clear();

  auto manager = open();
  ASSERT_FALSE(manager.has_value());
  EXPECT_EQ(manager.error().text(),
            "while executing migrations: error returned from database: (code: 11) database disk image is malformed");
  const std::string text = logs_->text();
  EXPECT_NE(text.find("Database connection failed even after WAL cleanup: while executing migrations"),
            std::string::npos);
  const auto retries = [&] {
    size_t n = 0;
    // Stepping one past each hit keeps find() from returning the same place again.
    for (size_t at = 0; (at = text.find("Retrying database connection", at)) != std::string::npos; ++at) ++n;
    return n;
  }();
  EXPECT_EQ(retries, 1u);
  EXPECT_EQ(read_bytes(db()), bytes);
  // What the failed opens made beside the file is gone, and nothing was set
  // aside: the next start finds the folder as this one did.
  const std::vector<std::string> alone{kDatabaseFileName};
  // A function rather than a value, because the folder is listed anew after each failed open.
  const auto names = [&] {
    std::vector<std::string> found;
    for (const auto& [name, content] : folder_bytes(app())) found.push_back(name);
    return found;
  };
  EXPECT_EQ(names(), alone);
  ASSERT_FALSE(open().has_value());
  EXPECT_EQ(names(), alone);
}

TEST_F(ManagerTest, CheckpointAndCloseFoldsTheLogIntoTheFile) {
  auto manager = open();
  ASSERT_TRUE(manager.has_value());
  {
    // The block gives the connection back before the close. Kept longer, it would add the warning
    // about connections in use and break the exact log comparison below.
    auto conn = *manager->pool().acquire();
    auto tx = *conn->begin();
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
                                quorvel::format("meeting-{}", i), "t", "2025-01-01 00:00:00", "2025-01-01 00:00:00"));
    }
    ASSERT_TRUE(tx.commit());
  }
  // With an empty log the checks below could pass without the checkpoint having moved anything.
  ASSERT_GT(fs::file_size(app() / kWalFileName), 0u);
  logs_->clear();
  manager->checkpoint_and_close();
  EXPECT_EQ(logs_->text(),
            "Starting database cleanup...\nWAL checkpoint completed successfully\nDatabase connection pool closed\n");
  EXPECT_TRUE(!fs::exists(app() / kWalFileName) || fs::file_size(app() / kWalFileName) == 0);
  // The main file alone holds every row.
  fs::copy_file(db(), dir_.path() / "alone.sqlite");
  // The copy has no log beside it, so rows that had stayed in the log would be missing from this
  // count.
  EXPECT_EQ(*raw(dir_.path() / "alone.sqlite")->query_one<int64_t>("SELECT count(*) FROM meetings"), 200);
  EXPECT_EQ(manager->pool().acquire().error().text(), "attempted to acquire a connection on a closed pool");
}

TEST_F(ManagerTest, ABusyCheckpointAndConnectionsKeptTooLongAreWarnings) {
  auto manager = open();
  ASSERT_TRUE(manager.has_value());
  auto reader = raw(db());
  // The SELECT is needed, because a plain BEGIN takes no snapshot in SQLite. The insert that
  // follows is newer than this snapshot, so the checkpoint cannot finish while the reader stays
  // open.
  ASSERT_TRUE(reader->execute_batch("BEGIN; SELECT count(*) FROM meetings;"));  // holds a snapshot
  {
    auto conn = *manager->pool().acquire();
    ASSERT_TRUE(conn->execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m', 't', 'c', 'u')"));
  }
  // Held until the test ends, so the close runs into its 200 ms limit. It then warns and closes
  // the pool all the same.
  auto held = *manager->pool().acquire();
  logs_->clear();
  manager->checkpoint_and_close();
  const std::string text = logs_->text();
  EXPECT_NE(text.find("WAL checkpoint failed (non-fatal): the database is busy"), std::string::npos) << text;
  EXPECT_EQ(text.find("WAL checkpoint completed successfully"), std::string::npos);
  EXPECT_NE(text.find("Connections still in use after 200 ms"), std::string::npos) << text;
  EXPECT_NE(text.find("Database connection pool closed"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::database
