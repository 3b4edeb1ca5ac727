// SQL run straight on a test's database, to put rows in place and to read
// single values back; the commands under test keep their own paths.
//
//   run_sql(pool(), "INSERT INTO meetings (id, title, ...) VALUES (...)");
//   EXPECT_EQ(query_text(pool(), "SELECT title FROM meetings"), "Weekly");
#pragma once

#include <string>

namespace quorvel::database {
class Pool;
}

namespace quorvel::testing {

// Runs `text` (one or more statements) on a connection of `pool`; a failure
// fails the test.
void run_sql(const database::Pool& pool, const std::string& text);

// The first column of the first row as text ("NULL" for null), or the
// error's text.
std::string query_text(const database::Pool& pool, const std::string& text);

}  // namespace quorvel::testing
