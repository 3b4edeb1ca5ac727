/*
 * Both helpers take a connection from the pool for the length of one call; run_sql turns an error
 * into a test failure, while query_text returns the error's text as its result.
 */
#include "support/sql.h"

#include <optional>

#include <gtest/gtest.h>

#include "database/pool.h"
#include "database/sqlite.h"

namespace quorvel::testing {

void run_sql(const database::Pool& pool, const std::string& text) {
  auto conn = pool.acquire();
  // A failed ASSERT leaves only this function, so the calling test goes on after it.
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  auto done = (*conn)->execute_batch(text);
  ASSERT_TRUE(done.has_value()) << done.error().text();
}

std::string query_text(const database::Pool& pool, const std::string& text) {
  auto conn = pool.acquire();
  if (!conn) return conn.error().text();
  auto value = (*conn)->query_one<std::optional<std::string>>(text);
  if (!value) return value.error().text();
  return value->value_or("NULL");
}

}  // namespace quorvel::testing
