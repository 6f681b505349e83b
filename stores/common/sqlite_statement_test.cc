/*
 * Checks the statement helpers against an in-memory SQLite database. The first test builds one
 * table and carries it through all its steps, so their order matters; the second needs no
 * database.
 */
#include "stores/common/sqlite_statement.h"

#include <gtest/gtest.h>

namespace velna::stores {
namespace {

TEST(SqliteStatementTest, BindsValuesAndRunsOneStatementOnly) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  ASSERT_EQ(SQLITE_OK,
            RunBoundStatement(db, "CREATE TABLE t ( a TEXT, b TEXT );", {}, nullptr));
  // Both values contain quotes, and the second would end the statement and drop the table if it
  // were pasted into the SQL text.
  ASSERT_EQ(SQLITE_OK, RunBoundStatement(db, "INSERT INTO t VALUES (?, ?)",
                                         {"it's", "x'); DROP TABLE t; --"}, nullptr));
  std::vector<SqlRow> rows;
  ASSERT_EQ(SQLITE_OK, RunBoundStatement(db, "SELECT a, b, NULL AS c FROM t", {}, &rows));
  ASSERT_EQ(1u, rows.size());
  EXPECT_EQ("it's", *rows[0].values[0]);
  EXPECT_EQ("x'); DROP TABLE t; --", *rows[0].values[1]);
  EXPECT_FALSE(rows[0].values[2].has_value());
  EXPECT_EQ("c", rows[0].names[2]);

  std::string error;
  EXPECT_EQ(SQLITE_MISUSE,
            RunBoundStatement(db, "SELECT 1; DROP TABLE t", {}, nullptr, &error));
  EXPECT_EQ(SQLITE_RANGE, RunBoundStatement(db, "SELECT ?", {}, nullptr));
  EXPECT_EQ(SQLITE_ERROR, RunBoundStatement(db, "SELECT * FROM missing", {}, nullptr, &error));
  EXPECT_NE(std::string::npos, error.find("missing"));
  // Rows are appended, so the earlier result must go before rows[0] is read again.
  rows.clear();
  // A count of 1 shows that the table and its row survived the refused DROP.
  ASSERT_EQ(SQLITE_OK, RunBoundStatement(db, "SELECT count(*) FROM t", {}, &rows));
  EXPECT_EQ("1", *rows[0].values[0]);
  sqlite3_close(db);
}

TEST(SqliteStatementTest, QuotesIdentifiers) {
  EXPECT_EQ("\"CREATE DB\"", QuoteIdentifier("CREATE DB"));
  EXPECT_EQ("\"a\"\"b\"", QuoteIdentifier("a\"b"));
}

}  // namespace
}  // namespace velna::stores
