#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <vector>

#include "stores/common/sqlite_statement.h"

// The install database's only door to SQLite: opening (with schema creation
// or upgrade to version 2), statements with bound values and a busy retry,
// named transactions, and query results as a ResultSet. Writes no log.

// 0 read-only; anything else read-write, creating the file when missing.
using RUVDBOpenMode = unsigned int;

// 2 descending; any other value ascending.
using RUVSqliteSortOrder = int;

// Ordered maps of column name -> value (names in ascending byte order).
using RUVColumnMap = std::map<std::string, std::string>;

// A table of query results: named columns, rows of texts.
class ResultSet {
 public:
  ResultSet() = default;
  explicit ResultSet(const std::vector<std::string>& columnNames);

  // Index of the first column named exactly `name`; -1 when none.
  int getColumnIndex(const std::string& name) const;
  void getColumnNames(std::vector<std::string>& out) const { out = columnNames_; }
  int getNumberOfRows() const { return rowCount_; }
  int getNumberOfColumns() const { return columnCount_; }
  // False when the row or the column lies outside the table.
  bool getValueAtRowAndColumn(int row, int column, std::string& out) const;
  // False when the row lies outside the table or the column is unknown.
  bool setValueForKeyAtRow(const std::string& column, int row, const std::string& value);
  // Appends a row of empty texts; its index goes to `index`. True.
  bool addNewRecord(int& index);

 private:
  int rowCount_ = 0;
  int columnCount_ = 0;
  std::vector<std::string> columnNames_;
  std::vector<std::vector<std::string>> rows_;
};

// Waits of a wrapper; the defaults are the database's own.
struct RUVSqliteTimings {
  int busyTimeoutMillis = 1000;
  int busyAttempts = 6;  // executions of a busy statement
  int closeRetrySleepMillis = 500;
  int closeAttempts = 6;
};

// One wrapper is used by one thread at a time; other processes may use the
// same file.
class RUVSqliteWrapper {
 public:
  explicit RUVSqliteWrapper(RUVSqliteTimings timings = {});
  ~RUVSqliteWrapper();  // closes the database
  RUVSqliteWrapper(const RUVSqliteWrapper&) = delete;
  RUVSqliteWrapper& operator=(const RUVSqliteWrapper&) = delete;

  // Opens the file and brings its schema to version 2 (creating it in an
  // empty database). Mode 0 never creates the file. On any failure the
  // connection is closed again; getLastSqliteError tells why (it may be 0
  // when the schema was refused, e.g. a newer incompatible version).
  [[nodiscard]] bool initWithDBPath(const char* path, RUVDBOpenMode mode);
  bool isInitialized() const { return db_ != nullptr; }
  // Closes the database. A database this wrapper created and in which no
  // named transaction was committed is deleted, unless another connection
  // has written to it since. False (connection kept) when closing failed.
  [[nodiscard]] bool closeDB();
  int getLastSqliteError() const { return lastSqliteError_; }

  // Runs one statement with `parameters` bound to its "?" placeholders.
  [[nodiscard]] bool executeGeneralSQLQueryWithCallbackAndContext(
      const std::string& sql, const std::vector<std::string>& parameters,
      std::vector<velna::stores::SqlRow>* rows);

  [[nodiscard]] bool beginTransction(const char* name);
  [[nodiscard]] bool endTransaction(const char* name);

  [[nodiscard]] bool insertOrReplaceRecordWithMapIntoTable(const RUVColumnMap& values,
                                                           const char* table);
  // For each row found, stores into `wanted` the value of every returned
  // column that is a key of `wanted` (the last row wins).
  [[nodiscard]] bool getMapValuesWithMapAndPredicatesFromTable(const RUVColumnMap& predicates,
                                                               const char* op,
                                                               const char* joiner,
                                                               const char* table,
                                                               RUVColumnMap& wanted);
  [[nodiscard]] bool getResultSetFromTableWithMapAndPredicatesOrderBy(
      const RUVColumnMap& predicates, const char* op, const char* joiner, const char* table,
      const char* orderColumn, RUVSqliteSortOrder order, ResultSet& results);
  [[nodiscard]] bool getResultSetFromTableWithMapAndPredicates(const RUVColumnMap& predicates,
                                                               const char* op,
                                                               const char* joiner,
                                                               const char* table,
                                                               ResultSet& results);

  // Schema.
  [[nodiscard]] bool getRUVDbSchemaVersion(int& version, int& compatibilityVersion);
  [[nodiscard]] bool updateCurrentVersion();
  [[nodiscard]] bool createCompleteRUVDataBase();
  [[nodiscard]] bool updateRUVDbSchema();
  [[nodiscard]] bool upgradeSchemaToLatestVersion(int startVersion, bool createMetaTable);

  // SQL text builders; values become "?" placeholders appended to
  // `parameters`. False when a column name is not a plain identifier.
  static bool constructInssertStringFromMap(const RUVColumnMap& values, std::string& out,
                                            std::vector<std::string>& parameters);
  static bool constructSelectStringFromMap(const std::vector<std::string>& columns,
                                           std::string& out);
  static bool constructInsertORReplaceRecordSQLQueryWithMapForTable(
      const RUVColumnMap& values, const char* table, std::string& out,
      std::vector<std::string>& parameters);
  static bool constructWhereSQLQueryFromMapAndPredicates(const RUVColumnMap& predicates,
                                                         const char* op, const char* joiner,
                                                         std::string& out,
                                                         std::vector<std::string>& parameters);

  static constexpr int kCurrentSchemaVersion = 2;
  static constexpr int kSchemaCompatibilityVersion = 1;

 private:
  bool RunSteps(const std::vector<std::string>& statements);
  int64_t DataVersion();
  void DeleteIfStillOurs();

  sqlite3* db_ = nullptr;
  int lastSqliteError_ = 0;
  bool createdFile_ = false;
  bool committed_ = false;
  std::string dbPath_;
  int64_t dataVersionAtCreation_ = -1;
  RUVSqliteTimings timings_;
};
