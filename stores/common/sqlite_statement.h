#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace velna::stores {

// One row of a result: column names and values (nullopt for SQL NULL).
struct SqlRow {
  std::vector<std::string> names;
  std::vector<std::optional<std::string>> values;
};

// Runs exactly one SQL statement on `db` (text after it other than blanks and
// ";" is refused with SQLITE_MISUSE), binding `parameters` as texts to its "?"
// placeholders in order, so that no value ever becomes part of the SQL text.
// Rows go to `rows` when given (appended). Returns the SQLite primary result:
// SQLITE_OK when the statement ran to its end, else the failing code; the
// connection's error text goes to `errorText` when given. Blocks up to the
// connection's busy time-out.
int RunBoundStatement(sqlite3* db, const std::string& sql,
                      const std::vector<std::string>& parameters, std::vector<SqlRow>* rows,
                      std::string* errorText = nullptr);

// `name` between double quotes, inner double quotes doubled: an SQL
// identifier that cannot end early, whatever the name holds.
std::string QuoteIdentifier(const std::string& name);

}  // namespace velna::stores
