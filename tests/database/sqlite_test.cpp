/*
 * Exercises the SQLite wrapper: error texts, parameter binding, typed queries, foreign keys,
 * transactions and statement reuse. ConnectionTest gives each test its own in-memory database
 * holding a parent table and a child table that refers to it, so no rows carry over between tests.
 * Statements go through the connection's execute and query calls, and the tests read either the
 * value or the error from the result. Error texts are compared word for word because callers show
 * them.
 */
#include "database/sqlite.h"

#include <gtest/gtest.h>

namespace quorvel::database {
namespace {

TEST(DbErrorTest, TextsReadAsCallersShowThem) {
  struct Case {
    DbError error;
    const char* text;
  };
  // The kinds differ in how they wrap a message: database adds a prefix and the code, io and
  // invalid_data add a prefix, and migrate passes its message on unchanged. The row and pool kinds
  // have fixed texts.
  const Case cases[] = {
      {DbError::database(11, "database disk image is malformed"),
       "error returned from database: (code: 11) database disk image is malformed"},
      {DbError::io("No such file or directory"), "error communicating with database: No such file or directory"},
      {DbError::row_not_found(), "no rows returned by a query that expected to return at least one row"},
      {DbError::pool_timed_out(), "pool timed out while waiting for an open connection"},
      {DbError::pool_closed(), "attempted to acquire a connection on a closed pool"},
      {DbError::migrate("migration 1 was previously applied but has been modified"),
       "migration 1 was previously applied but has been modified"},
      {DbError::invalid_data("Meeting not found"), "encountered unexpected or invalid data: Meeting not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
  // TRY hands a DbError on as its text.
  auto as_text = []() -> Result<int> {
    // TRY returns from the lambda here, so the 1 below is not reached and the DbError becomes the
    // string error of Result<int>.
    TRY(DbResult<int>(DbErr(DbError::pool_closed())));
    return 1;
  }();
  EXPECT_EQ(as_text.error(), "attempted to acquire a connection on a closed pool");
}

// In the child table only parent_id is required; note, score and data accept NULL, so tests may
// leave them out.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ConnectOptions options;
    options.create_if_missing = true;
    // A ":memory:" database lives only as long as its connection, so it is empty here and gone
    // when conn_ is destroyed.
    conn_ = std::move(*Connection::open(":memory:", options));
    ASSERT_TRUE(conn_->execute_batch(
        "CREATE TABLE parent (id TEXT PRIMARY KEY);"
        "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent(id) ON DELETE CASCADE,"
        " note TEXT, score REAL, data BLOB);"));
  }
  // SQL has no placeholder for a table name, so it is joined into the text; pass only fixed names.
  // The result is not checked, so the table must exist.
  int64_t count(const char* table) {
    return *conn_->query_one<int64_t>(std::string("SELECT count(*) FROM ") + table);
  }
  std::unique_ptr<Connection> conn_;
};

TEST_F(ConnectionTest, BindsPositionalParametersOfEveryKind) {
  ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "p1"));
  // Pasted into the SQL, this text would end the literal and start a new statement. Bound, it is
  // plain data: parent still has its one row afterwards, and the note reads back unchanged.
  const std::string note = "it's \"quoted\"; DROP TABLE parent; --";
  const std::optional<double> no_score;
  ASSERT_TRUE(conn_->execute("INSERT INTO child (parent_id, note, score, data) VALUES (?, ?, ?, ?)",
                             std::string_view("p1"), note, no_score, Blob{{0, 1, 2}}));
  // NULL can be bound in two ways: an empty optional, as for note here and score above, or a plain
  // nullptr, as for data.
  ASSERT_TRUE(conn_->execute("INSERT INTO child (parent_id, note, score, data) VALUES (?, ?, ?, ?)", "p1",
                             std::optional<std::string>(), 2.5, nullptr));
  EXPECT_EQ(count("parent"), 1);
  auto notes = conn_->query_all<std::optional<std::string>>("SELECT note FROM child ORDER BY id");
  ASSERT_TRUE(notes.has_value());
  // Ids rise in insertion order, so the first row holds the quoted text and the second, bound from
  // an empty optional, reads back as nullopt.
  EXPECT_EQ(*notes, (std::vector<std::optional<std::string>>{note, std::nullopt}));
  auto data = conn_->query_one<Blob>("SELECT data FROM child WHERE id = ?", int64_t{1});
  EXPECT_EQ(data->bytes, (std::vector<unsigned char>{0, 1, 2}));
  EXPECT_EQ(*conn_->query_one<double>("SELECT score FROM child WHERE id = ?", 2), 2.5);
  // execute answers the number of rows changed: both children belong to p1, so 2.
  EXPECT_EQ(*conn_->execute("UPDATE child SET note = ? WHERE parent_id = ?", "x", "p1"), 2u);
}

TEST_F(ConnectionTest, ReportsSqliteErrorsAndMisuse) {
  auto missing = conn_->query_one<int64_t>("SELECT count(*) FROM nowhere");
  EXPECT_EQ(missing.error().text(), "error returned from database: (code: 1) no such table: nowhere");
  ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "p1"));
  auto duplicate = conn_->execute("INSERT INTO parent (id) VALUES (?)", "p1");
  // The code is SQLite's extended one: 1555 is 19 (constraint) + 6 * 256 (primary key). In the
  // same way the foreign key failure in the next test is 19 + 3 * 256 = 787.
  EXPECT_EQ(duplicate.error().text(),
            "error returned from database: (code: 1555) UNIQUE constraint failed: parent.id");
  // With no matching row, query_one gives an error while query_optional succeeds with an empty
  // value.
  auto none = conn_->query_one<int64_t>("SELECT 1 FROM parent WHERE id = ?", "nobody");
  EXPECT_EQ(none.error().kind, DbError::Kind::RowNotFound);
  EXPECT_EQ(*conn_->query_optional<int64_t>("SELECT 1 FROM parent WHERE id = ?", "nobody"), std::nullopt);
  // A parameter left unbound would otherwise run as NULL or a stale value.
  auto too_few = conn_->execute("INSERT INTO child (parent_id, note) VALUES (?, ?)", "p1");
  EXPECT_EQ(too_few.error().kind, DbError::Kind::InvalidData);
  // p1 exists and note may be NULL, so the insert would have succeeded had it run. The zero count
  // shows that it was refused before that.
  EXPECT_EQ(count("child"), 0);
}

// SQLite by default ignores foreign keys until a connection turns them on, so both halves of this
// test depend on Connection::open having done so.
TEST_F(ConnectionTest, ForeignKeysAreEnforcedAndCascade) {
  auto orphan = conn_->execute("INSERT INTO child (parent_id) VALUES (?)", "ghost");
  EXPECT_EQ(orphan.error().text(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "p1"));
  ASSERT_TRUE(conn_->execute("INSERT INTO child (parent_id) VALUES (?)", "p1"));
  ASSERT_TRUE(conn_->execute("DELETE FROM parent WHERE id = ?", "p1"));
  EXPECT_EQ(count("child"), 0);
}

TEST_F(ConnectionTest, TransactionsRollBackUnlessCommitted) {
  {
    // The guard is neither committed nor rolled back, so leaving the block must undo the insert
    // and end the transaction.
    auto tx = conn_->begin();
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "dropped"));
  }
  EXPECT_FALSE(conn_->in_transaction());
  EXPECT_EQ(count("parent"), 0);
  {
    auto tx = *conn_->begin();
    ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "kept"));
    // The guard is destroyed after the commit, and that must not undo the row: the count stays 1.
    ASSERT_TRUE(tx.commit());
  }
  EXPECT_EQ(count("parent"), 1);
  {
    auto tx = *conn_->begin();
    ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "undone"));
    ASSERT_TRUE(tx.rollback());
  }
  // Still the one row "kept"; the explicit rollback removed only "undone".
  EXPECT_EQ(count("parent"), 1);
}

TEST_F(ConnectionTest, CachedStatementsFollowSchemaChangesAndNest) {
  ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "p1"));
  ASSERT_TRUE(conn_->execute("INSERT INTO parent (id) VALUES (?)", "p2"));
  // query_all builds each Wide through from_row, which looks columns up by name; TRY passes the
  // first failed lookup on as the query's error.
  struct Wide {
    std::string id;
    std::string extra;
    static DbResult<Wide> from_row(const Row& row) {
      return Wide{TRY(row.get<std::string>("id")), TRY(row.get<std::string>("extra"))};
    }
  };
  // The table has only id so far, so looking up extra fails. The same text runs again after the
  // ALTER, when a reused statement has to show the new column.
  EXPECT_EQ(conn_->query_all<Wide>("SELECT * FROM parent").error().kind, DbError::Kind::ColumnNotFound);
  // The default fills the two existing rows with 'e', so extra can be read as a plain string.
  ASSERT_TRUE(conn_->execute_batch("ALTER TABLE parent ADD COLUMN extra TEXT DEFAULT 'e'"));
  auto wide = conn_->query_all<Wide>("SELECT * FROM parent");
  ASSERT_TRUE(wide.has_value()) << wide.error().text();
  EXPECT_EQ(wide->size(), 2u);

  // The same text run inside its own loop gets a statement of its own.
  const char* sql = "SELECT id FROM parent ORDER BY id";
  auto outer = *conn_->prepare(sql);
  ASSERT_TRUE(outer.bind());
  std::vector<std::string> seen;
  while (*outer.step()) {
    seen.push_back(*outer.row().get<std::string>("id"));
    // If the inner query shared the outer statement, it would reset the outer position. The outer
    // loop must still see p1 and p2 once each.
    EXPECT_EQ(conn_->query_all<std::string>(sql)->size(), 2u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"p1", "p2"}));
}

}  // namespace
}  // namespace quorvel::database
