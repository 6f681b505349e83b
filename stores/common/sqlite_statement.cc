/*
 * Runs single SQL statements with bound text values and quotes identifiers, which cannot be bound.
 * RunBoundStatement prepares, checks the rest of the text and the parameter count, binds, then
 * steps to the end; nothing is executed until those checks pass. StatementPtr finalizes the
 * statement on each way out.
 */
#include "stores/common/sqlite_statement.h"

#include <cctype>
#include <memory>

namespace velna::stores {
namespace {

struct StatementDeleter {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementPtr = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

int Fail(sqlite3* db, int code, std::string* errorText) {
  // Without a connection there is no message to ask for, so the text comes from the code itself.
  if (errorText) *errorText = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // The low byte is the primary code: the extended code 2067 becomes 19, SQLITE_CONSTRAINT.
  return code & 0xFF;
}

}  // namespace

int RunBoundStatement(sqlite3* db, const std::string& sql,
                      const std::vector<std::string>& parameters, std::vector<SqlRow>* rows,
                      std::string* errorText) {
  if (!db) return Fail(db, SQLITE_MISUSE, errorText);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int result = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
  StatementPtr statement(raw);
  if (result != SQLITE_OK) return Fail(db, result, errorText);
  // `tail` points just past the first statement. In "SELECT 1; DROP TABLE t" the loop skips the
  // blank and stops at "D"; a trailing comment is refused as well.
  for (; tail && *tail; ++tail) {
    if (*tail != ';' && !std::isspace(static_cast<unsigned char>(*tail))) {
      if (errorText) *errorText = "more than one statement";
      return SQLITE_MISUSE;
    }
  }
  if (!statement) return SQLITE_OK;  // only a comment or blanks
  if (sqlite3_bind_parameter_count(statement.get()) != static_cast<int>(parameters.size())) {
    return Fail(db, SQLITE_RANGE, errorText);
  }
  for (size_t i = 0; i < parameters.size(); ++i) {
    // SQLite numbers parameters from 1. The explicit size keeps embedded NUL bytes, and an empty
    // string is bound as empty text, not NULL.
    result = sqlite3_bind_text(statement.get(), static_cast<int>(i + 1), parameters[i].data(),
                               static_cast<int>(parameters[i].size()), SQLITE_TRANSIENT);
    if (result != SQLITE_OK) return Fail(db, result, errorText);
  }
  while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
    // Stepping goes on without a place for rows, because the statement must still run to its end.
    if (!rows) continue;
    SqlRow row;
    int columns = sqlite3_column_count(statement.get());
    for (int c = 0; c < columns; ++c) {
      const char* name = sqlite3_column_name(statement.get(), c);
      row.names.emplace_back(name ? name : "");
      // The text call comes before the byte count, since it may convert the value and so change
      // its length.
      const unsigned char* text = sqlite3_column_text(statement.get(), c);
      if (text) {
        row.values.emplace_back(std::string(reinterpret_cast<const char*>(text),
                                            sqlite3_column_bytes(statement.get(), c)));
      } else {
        row.values.emplace_back(std::nullopt);
      }
    }
    rows->push_back(std::move(row));
  }
  // Rows read before a failure stay in `rows`.
  if (result != SQLITE_DONE) return Fail(db, result, errorText);
  return SQLITE_OK;
}

std::string QuoteIdentifier(const std::string& name) {
  std::string quoted = "\"";
  for (char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

}  // namespace velna::stores
