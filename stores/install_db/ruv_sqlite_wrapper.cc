/*
 * Keeps one SQLite connection to the install database and manages the tables in it. initWithDBPath
 * opens the file, creates the schema in an empty database or brings an older one up to date, and
 * closes again if that fails. Queries are assembled from column maps: names are checked as
 * identifiers and put in the text, values are bound. They run through
 * executeGeneralSQLQueryWithCallbackAndContext, which retries while the database is busy and
 * records lastSqliteError_. closeDB deletes a file this object created if no transaction was ended
 * through endTransaction and no other connection has committed to it.
 */
#include "stores/install_db/ruv_sqlite_wrapper.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "stores/common/store_files.h"

using velna::stores::RunBoundStatement;
using velna::stores::SqlRow;

namespace {

constexpr char kCreateTransaction[] = "CREATE DB";

// One entry drives both creation and upgrade. The names in copied must exist in the old and the
// new table; a column missing from it starts as NULL after the copy and needs an UPDATE of its
// own.
struct TableSchema {
  const char* name;
  const char* columns;     // version-2 column definitions
  const char* primaryKey;  // inside "constraint pk PRIMARY KEY (...)"
  const char* copied;      // the columns an older (version-1) table has
  bool referencingFamily;  // has ReferencingProcessorFamily
};

// Version-2 data tables, in creation order.
const TableSchema kTables[] = {
    {"product_installation_info",
     "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Status INT",
     "SAPCode, ProductVersion, ProcessorFamily", "SAPCode, ProductVersion, Status", false},
    {"package_installation_info",
     "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), "
     "PackageName varchar(36), PackageVersion varchar(36)",
     "SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion",
     "SAPCode, ProductVersion, PackageName, PackageVersion", false},
    {"product_installation_meta_info",
     "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Key TEXT, "
     "Value TEXT",
     "SAPCode, ProductVersion, ProcessorFamily, Key", "SAPCode, ProductVersion, Key, Value",
     false},
    {"package_installation_meta_info",
     "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), "
     "PackageName varchar(36), PackageVersion varchar(36), Key TEXT, Value TEXT",
     "SAPCode, ProductVersion, ProcessorFamily, PackageName, PackageVersion, Key",
     "SAPCode, ProductVersion, PackageName, PackageVersion, Key, Value", false},
    {"product_reference_info",
     "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), "
     "ReferencingSAPCode varchar(36), ReferencingProductVersion varchar(36), "
     "ReferencingProcessorFamily varchar(36), Type varchar",
     "SAPCode, ProductVersion, ProcessorFamily, ReferencingSAPCode, ReferencingProductVersion, "
     "ReferencingProcessorFamily",
     "SAPCode, ProductVersion, ReferencingSAPCode, ReferencingProductVersion, Type", true},
    {"Package_reference_info",
     "PackageName varchar(36), PackageVersion varchar(36), SAPCode varchar(36), ProductVersion "
     "varchar(36), ProcessorFamily varchar(36), Type TEXT",
     "PackageName, PackageVersion, SAPCode, ProductVersion, ProcessorFamily",
     "PackageName, PackageVersion, SAPCode, ProductVersion, Type", false},
    {"user_action_info",
     "SAPCode varchar(36), ProductVersion varchar(36), ProcessorFamily varchar(36), Action "
     "TEXT, "
     "TimeOfAction TEXT",
     "SAPCode, ProductVersion, ProcessorFamily, Action, TimeOfAction",
     "SAPCode, ProductVersion, Action, TimeOfAction", false},
};

const char kCreateMetaTable[] =
    "CREATE TABLE ruv_meta ( Key TEXT, Value TEXT, constraint pk PRIMARY KEY ( Key) )";

const char* const kVersion1Indexes[] = {
    "PackageInstallationInfo_index_all", "PackageInstallationMetaInfo_index_all",
    "ProductInstallationInfo_index_all", "ProductInstallationMetaInfo_index_all"};

// The name is a separate argument because the upgrade builds each table under a temporary name
// ending in _new.
std::string CreateTableStatement(const TableSchema& table, const std::string& name) {
  return "CREATE TABLE " + name + " ( " + table.columns + ", constraint pk PRIMARY KEY (" +
         table.primaryKey + ") )";
}

// SQLite cannot bind table and column names as parameters, so they are joined into the text and
// must pass here first. ProcessorFamily and ruv_meta pass; an empty text, "2nd" or "a b" do not.
bool IsIdentifier(const std::string& text) {
  if (text.empty() || !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) {
    return false;
  }
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '_') return false;
  }
  return true;
}

// Text that does not start with a number gives 0, which the schema code treats as a database
// without a version.
int ToInt(const std::string& text) { return std::atoi(text.c_str()); }

}  // namespace

// ---- ResultSet ----

ResultSet::ResultSet(const std::vector<std::string>& columnNames)
    : columnCount_(static_cast<int>(columnNames.size())), columnNames_(columnNames) {}

int ResultSet::getColumnIndex(const std::string& name) const {
  for (size_t i = 0; i < columnNames_.size(); ++i) {
    if (columnNames_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Outside the grid the call returns false and leaves out alone; firstProductValue asks for row 0
// this way to learn that nothing matched.
bool ResultSet::getValueAtRowAndColumn(int row, int column, std::string& out) const {
  if (row < 0 || row >= rowCount_ || column < 0 || column >= columnCount_) return false;
  out = rows_[static_cast<size_t>(row)][static_cast<size_t>(column)];
  return true;
}

bool ResultSet::setValueForKeyAtRow(const std::string& column, int row,
                                    const std::string& value) {
  int index = getColumnIndex(column);
  if (row < 0 || row >= rowCount_ || index < 0) return false;
  rows_[static_cast<size_t>(row)][static_cast<size_t>(index)] = value;
  return true;
}

bool ResultSet::addNewRecord(int& index) {
  rows_.emplace_back(static_cast<size_t>(columnCount_));
  index = rowCount_++;
  return true;
}

// ---- RUVSqliteWrapper ----

RUVSqliteWrapper::RUVSqliteWrapper(RUVSqliteTimings timings) : timings_(timings) {}

// sqlite3_close_v2 is the last resort when closeDB has used up its attempts: it accepts a
// connection with unfinished statements and releases it once they are finalized.
RUVSqliteWrapper::~RUVSqliteWrapper() {
  if (!closeDB() && db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

bool RUVSqliteWrapper::initWithDBPath(const char* path, RUVDBOpenMode mode) {
  if (!path) return false;
  if (db_) return true;
  dbPath_ = path;
  if (velna::stores::SpecialFileAtDatabasePath(dbPath_)) {
    // A FIFO or device is no database; opening it would block.
    lastSqliteError_ = SQLITE_CANTOPEN;
    return false;
  }
  // Must be asked before the open, which would itself create the file in a writing mode.
  createdFile_ = !velna::stores::PathExists(dbPath_);
  // NOFOLLOW refuses a path with a symbolic link. Mode 0 has no CREATE flag, so a missing file is
  // an error instead of a new empty database.
  int flags = SQLITE_OPEN_NOFOLLOW |
              (mode == 0 ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  lastSqliteError_ = sqlite3_open_v2(path, &db_, flags, nullptr) & 0xFF;
  if (lastSqliteError_ != SQLITE_OK) {
    // SQLite usually hands out a connection even when the open fails, and it has to be closed.
    // With db_ back at null the object can be initialized again.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return false;
  }
  sqlite3_busy_timeout(db_, timings_.busyTimeoutMillis);
  // Taken before the schema is written. Commits by this connection do not change its data_version,
  // only commits by others do, so DeleteIfStillOurs can compare against it later.
  if (createdFile_) dataVersionAtCreation_ = DataVersion();

  std::vector<SqlRow> rows;
  // The open itself hardly touches the file; this first read is where a file that is no database
  // is found out.
  bool ok = executeGeneralSQLQueryWithCallbackAndContext("select count(*) from sqlite_master",
                                                         {}, &rows);
  if (ok) {
    int count = rows.empty() || !rows[0].values[0] ? 0 : ToInt(*rows[0].values[0]);
    // No schema objects means a new or empty database. Creating the tables needs a writable
    // connection, so an empty file fails in mode 0.
    ok = count == 0 ? createCompleteRUVDataBase() : updateRUVDbSchema();
  }
  if (!ok) {
    // A database whose schema could not be made or read is not usable:
    // never leave it open for a later "already open".
    int error = lastSqliteError_;
    (void)closeDB();
    // closeDB has overwritten the code, and the caller wants the reason the schema failed.
    lastSqliteError_ = error;
    return false;
  }
  return true;
}

int64_t RUVSqliteWrapper::DataVersion() {
  std::vector<SqlRow> rows;
  if (RunBoundStatement(db_, "PRAGMA data_version", {}, &rows) != SQLITE_OK || rows.empty() ||
      !rows[0].values[0]) {
    // Negative means unknown, and DeleteIfStillOurs then keeps the file.
    return -1;
  }
  return std::atoll(rows[0].values[0]->c_str());
}

void RUVSqliteWrapper::DeleteIfStillOurs() {
  // Under an exclusive lock no other connection can be reading or writing;
  // data_version tells whether one committed since this wrapper made the
  // file.
  if (dataVersionAtCreation_ < 0 ||
      RunBoundStatement(db_, "BEGIN EXCLUSIVE", {}, nullptr) != SQLITE_OK) {
    return;
  }
  // The lock is held across the comparison and the unlink, so no other connection can commit
  // between them. The journal goes as well, since a leftover one would sit beside a later database
  // of the same name.
  if (DataVersion() == dataVersionAtCreation_) {
    unlink(dbPath_.c_str());
    unlink((dbPath_ + "-journal").c_str());
  }
  (void)RunBoundStatement(db_, "ROLLBACK", {}, nullptr);
}

bool RUVSqliteWrapper::closeDB() {
  if (!db_) return true;
  // Needs the live connection for its lock and its version check, so it runs before the close.
  if (createdFile_ && !committed_) DeleteIfStillOurs();
  int result = SQLITE_OK;
  // SQLite reports busy while statements are unfinished. The wait falls only between attempts:
  // with 3 attempts there are at most 2 sleeps. closeAttempts has to be at least 1 for the close
  // to run.
  for (int attempt = 1; attempt <= timings_.closeAttempts; ++attempt) {
    result = sqlite3_close(db_);
    if (result != SQLITE_BUSY) break;
    if (attempt < timings_.closeAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timings_.closeRetrySleepMillis));
    }
  }
  lastSqliteError_ = result & 0xFF;
  if (result != SQLITE_OK) return false;
  db_ = nullptr;
  return true;
}

// Returns true only for SQLITE_OK and appends to rows only then, so callers never see part of a
// result. Each attempt may already wait up to the busy timeout inside SQLite; with 3 attempts and
// 1000 ms, one lasting lock costs roughly 3 seconds.
bool RUVSqliteWrapper::executeGeneralSQLQueryWithCallbackAndContext(
    const std::string& sql, const std::vector<std::string>& parameters,
    std::vector<SqlRow>* rows) {
  if (!db_) return false;
  int result = SQLITE_OK;
  std::vector<SqlRow> collected;
  for (int attempt = 1; attempt <= timings_.busyAttempts; ++attempt) {
    // An attempt can collect rows before it turns busy; without the reset they would be there
    // twice.
    collected.clear();
    result = RunBoundStatement(db_, sql, parameters, &collected);
    if (result != SQLITE_BUSY) break;
  }
  lastSqliteError_ = result;
  if (result != SQLITE_OK) return false;
  if (rows) {
    for (SqlRow& row : collected) rows->push_back(std::move(row));
  }
  return true;
}

bool RUVSqliteWrapper::beginTransction(const char* name) {
  if (!name) return false;
  // Plain BEGIN takes no lock until the first read or write, and SQLite does not nest it: a second
  // begin before the end fails.
  return executeGeneralSQLQueryWithCallbackAndContext(
      std::string("BEGIN TRANSACTION ") + velna::stores::QuoteIdentifier(name), {}, nullptr);
}

bool RUVSqliteWrapper::endTransaction(const char* name) {
  if (!name) return false;
  if (!executeGeneralSQLQueryWithCallbackAndContext(
          std::string("END TRANSACTION ") + velna::stores::QuoteIdentifier(name), {},
          nullptr)) {
    return false;
  }
  // Set only after END has succeeded. createCompleteRUVDataBase ends its own transaction without
  // coming through here, so merely creating the schema does not keep a new file.
  committed_ = true;
  return true;
}

bool RUVSqliteWrapper::constructInssertStringFromMap(const RUVColumnMap& values,
                                                     std::string& out,
                                                     std::vector<std::string>& parameters) {
  std::string names, marks;
  // Names, marks and parameters grow in the same pass, so the nth mark belongs to the nth value.
  // Two columns Key and Value give "( Key, Value ) VALUES ( ?, ? )".
  for (const auto& [column, value] : values) {
    if (!IsIdentifier(column)) return false;
    if (!names.empty()) {
      names += ", ";
      marks += ", ";
    }
    names += column;
    marks += "?";
    parameters.push_back(value);
  }
  out += "( " + names + " ) VALUES ( " + marks + " )";
  return true;
}

bool RUVSqliteWrapper::constructSelectStringFromMap(const std::vector<std::string>& columns,
                                                    std::string& out) {
  std::string list;
  for (const std::string& column : columns) {
    if (!IsIdentifier(column)) return false;
    if (!list.empty()) list += ", ";
    list += column;
  }
  out += list + " ";
  return true;
}

bool RUVSqliteWrapper::constructInsertORReplaceRecordSQLQueryWithMapForTable(
    const RUVColumnMap& values, const char* table, std::string& out,
    std::vector<std::string>& parameters) {
  if (!table || !IsIdentifier(table)) return false;
  // REPLACE deletes a row with the same primary key first, so columns not in the map do not keep
  // their old values.
  out = std::string("INSERT OR REPLACE INTO ") + table;
  return constructInssertStringFromMap(values, out, parameters);
}

bool RUVSqliteWrapper::constructWhereSQLQueryFromMapAndPredicates(
    const RUVColumnMap& predicates, const char* op, const char* joiner, std::string& out,
    std::vector<std::string>& parameters) {
  // No predicates means no WHERE, and the query then covers the whole table.
  if (predicates.empty()) return true;
  // Operators and joiners are the program's own; accept only those.
  std::string oper = op ? op : "";
  std::string join = joiner ? joiner : "";
  if ((oper != " == " && oper != " = ") || (join != " AND " && join != " OR ")) return false;
  out += " WHERE ";
  bool first = true;
  for (const auto& [column, value] : predicates) {
    if (!IsIdentifier(column)) return false;
    if (!first) out += join;
    // With " == " and " AND ", the columns Key and SAPCode give "WHERE Key == ? AND SAPCode == ?".
    // A NULL in a column never matches.
    out += column + oper + "?";
    parameters.push_back(value);
    first = false;
  }
  return true;
}

bool RUVSqliteWrapper::insertOrReplaceRecordWithMapIntoTable(const RUVColumnMap& values,
                                                             const char* table) {
  if (!table || values.empty()) return false;
  std::string sql;
  std::vector<std::string> parameters;
  if (!constructInsertORReplaceRecordSQLQueryWithMapForTable(values, table, sql, parameters)) {
    return false;
  }
  return executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, nullptr);
}

bool RUVSqliteWrapper::getMapValuesWithMapAndPredicatesFromTable(const RUVColumnMap& predicates,
                                                                 const char* op,
                                                                 const char* joiner,
                                                                 const char* table,
                                                                 RUVColumnMap& wanted) {
  if (!table || !IsIdentifier(table)) return false;
  std::string sql = std::string("SELECT * FROM ") + table;
  std::vector<std::string> parameters;
  if (!constructWhereSQLQueryFromMapAndPredicates(predicates, op, joiner, sql, parameters)) {
    return false;
  }
  std::vector<SqlRow> rows;
  if (!executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, &rows)) return false;
  // The keys of wanted choose the columns. Without a matching row its values stay as passed in;
  // with several rows the last one wins.
  for (const SqlRow& row : rows) {
    for (size_t c = 0; c < row.names.size(); ++c) {
      auto found = wanted.find(row.names[c]);
      if (found != wanted.end()) found->second = row.values[c].value_or("");
    }
  }
  return true;
}

bool RUVSqliteWrapper::getResultSetFromTableWithMapAndPredicatesOrderBy(
    const RUVColumnMap& predicates, const char* op, const char* joiner, const char* table,
    const char* orderColumn, RUVSqliteSortOrder order, ResultSet& results) {
  if (!table || !IsIdentifier(table)) return false;
  std::vector<std::string> columns;
  results.getColumnNames(columns);
  std::string sql = "SELECT ";
  if (columns.empty()) {
    sql += " * ";
  } else if (!constructSelectStringFromMap(columns, sql)) {
    return false;
  }
  sql += std::string(" FROM ") + table;
  std::vector<std::string> parameters;
  if (!constructWhereSQLQueryFromMapAndPredicates(predicates, op, joiner, sql, parameters)) {
    return false;
  }
  if (orderColumn) {
    if (!IsIdentifier(orderColumn)) return false;
    sql += std::string(" ORDER BY ") + orderColumn + (order == 2 ? " DESC " : " ASC ");
  }
  std::vector<SqlRow> rows;
  if (!executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, &rows)) return false;
  for (const SqlRow& row : rows) {
    int index = 0;
    results.addNewRecord(index);
    for (size_t c = 0; c < row.names.size(); ++c) {
      (void)results.setValueForKeyAtRow(row.names[c], index, row.values[c].value_or(""));
    }
  }
  return true;
}

bool RUVSqliteWrapper::getResultSetFromTableWithMapAndPredicates(const RUVColumnMap& predicates,
                                                                 const char* op,
                                                                 const char* joiner,
                                                                 const char* table,
                                                                 ResultSet& results) {
  return getResultSetFromTableWithMapAndPredicatesOrderBy(predicates, op, joiner, table,
                                                          nullptr, 0, results);
}

bool RUVSqliteWrapper::getRUVDbSchemaVersion(int& version, int& compatibilityVersion) {
  // A failure here is read as a missing ruv_meta table, the mark of version 0. The error is
  // cleared because this outcome is expected and must not surface later as the reason for
  // something else.
  if (!executeGeneralSQLQueryWithCallbackAndContext("select count(*) from ruv_meta", {},
                                                    nullptr)) {
    version = 0;
    compatibilityVersion = 0;
    lastSqliteError_ = SQLITE_OK;
    return true;
  }
  RUVColumnMap versionValue = {{"Value", ""}};
  RUVColumnMap compatibilityValue = {{"Value", ""}};
  if (!getMapValuesWithMapAndPredicatesFromTable({{"Key", "schema_version"}}, " == ", " AND ",
                                                 "ruv_meta", versionValue) ||
      !getMapValuesWithMapAndPredicatesFromTable({{"Key", "schema_compatibility_version"}},
                                                 " == ", " AND ", "ruv_meta",
                                                 compatibilityValue)) {
    return false;
  }
  version = ToInt(versionValue["Value"]);
  compatibilityVersion = ToInt(compatibilityValue["Value"]);
  return true;
}

bool RUVSqliteWrapper::updateCurrentVersion() {
  // INSERT OR REPLACE lets the same code serve a new table and an upgrade where the rows already
  // exist. Both callers run it inside their transaction.
  return insertOrReplaceRecordWithMapIntoTable(
             {{"Key", "schema_version"}, {"Value", std::to_string(kCurrentSchemaVersion)}},
             "ruv_meta") &&
         insertOrReplaceRecordWithMapIntoTable(
             {{"Key", "schema_compatibility_version"},
              {"Value", std::to_string(kSchemaCompatibilityVersion)}},
             "ruv_meta");
}

bool RUVSqliteWrapper::RunSteps(const std::vector<std::string>& statements) {
  for (const std::string& statement : statements) {
    if (!executeGeneralSQLQueryWithCallbackAndContext(statement, {}, nullptr)) return false;
  }
  return true;
}

bool RUVSqliteWrapper::createCompleteRUVDataBase() {
  std::string name = velna::stores::QuoteIdentifier(kCreateTransaction);
  if (!executeGeneralSQLQueryWithCallbackAndContext("BEGIN TRANSACTION " + name, {}, nullptr)) {
    return false;
  }
  std::vector<std::string> statements;
  for (const TableSchema& table : kTables) {
    statements.push_back(CreateTableStatement(table, table.name));
  }
  statements.push_back(kCreateMetaTable);
  bool ok =
      RunSteps(statements) && updateCurrentVersion() &&
      executeGeneralSQLQueryWithCallbackAndContext("END TRANSACTION " + name, {}, nullptr);
  if (!ok) {
    // The rollback goes through the same function and would replace the code that explains the
    // failure.
    int error = lastSqliteError_;
    (void)executeGeneralSQLQueryWithCallbackAndContext("ROLLBACK TRANSACTION " + name, {},
                                                       nullptr);
    lastSqliteError_ = error;
  }
  return ok;
}

bool RUVSqliteWrapper::updateRUVDbSchema() {
  int version = 0, compatibility = 0;
  if (!getRUVDbSchemaVersion(version, compatibility)) return false;
  if (version == kCurrentSchemaVersion) return true;
  // For example, version 5 with compatibility 2 opens, while version 5 with compatibility 5 is
  // refused without any SQLite error.
  if (version > kCurrentSchemaVersion) {
    // A newer database is readable as long as it stays compatible with this
    // version's queries; it is never downgraded.
    return compatibility <= kCurrentSchemaVersion;
  }
  // Upgrading writes, so on a read-only connection an old database fails to open.
  return upgradeSchemaToLatestVersion(version, version == 0);
}

bool RUVSqliteWrapper::upgradeSchemaToLatestVersion(int startVersion, bool createMetaTable) {
  // Version 0 has the tables of version 1 and lacks only ruv_meta, which createMetaTable adds.
  if (startVersion == 0) startVersion = 1;
  if (startVersion >= kCurrentSchemaVersion) return true;
  // Only the step from version 1 to 2 exists. The rebuild and the version
  // rows are one transaction: a database never claims a version it does not
  // have.
  std::vector<std::string> statements;
  if (createMetaTable) statements.push_back(kCreateMetaTable);
  for (const char* index : kVersion1Indexes) {
    statements.push_back(std::string("DROP INDEX IF EXISTS ") + index + " ");
  }
  if (!executeGeneralSQLQueryWithCallbackAndContext("BEGIN TRANSACTION ", {}, nullptr)) {
    return false;
  }
  bool ok = RunSteps(statements);
  // SQLite cannot change the primary key of an existing table, so each table is rebuilt: create
  // the _new one, copy, fill the family, drop the old, rename. The drop comes before the rename
  // because the old name must be free. A row VRDR, 1.0, status 1 ends as VRDR, 1.0, 64Bit, 1.
  for (const TableSchema& table : kTables) {
    if (!ok) break;
    std::string name = table.name;
    // The copied rows have a NULL family, and SQLite lets NULLs repeat in such a key. Duplicates
    // in an old table therefore pass the INSERT and fail at the UPDATE that sets 64Bit, which
    // rolls back the whole upgrade.
    ok = executeGeneralSQLQueryWithCallbackAndContext(
             CreateTableStatement(table, name + "_new"), {}, nullptr) &&
         executeGeneralSQLQueryWithCallbackAndContext("INSERT INTO " + name + "_new ( " +
                                                          table.copied + " ) SELECT " +
                                                          table.copied + " FROM " + name,
                                                      {}, nullptr) &&
         executeGeneralSQLQueryWithCallbackAndContext(
             "UPDATE " + name + "_new SET ProcessorFamily = ?", {"64Bit"}, nullptr) &&
         (!table.referencingFamily ||
          executeGeneralSQLQueryWithCallbackAndContext(
              "UPDATE " + name + "_new SET ReferencingProcessorFamily = ?", {"64Bit"},
              nullptr)) &&
         executeGeneralSQLQueryWithCallbackAndContext("DROP TABLE " + name, {}, nullptr) &&
         executeGeneralSQLQueryWithCallbackAndContext(
             "ALTER TABLE " + name + "_new RENAME TO " + name, {}, nullptr);
  }
  ok = ok && updateCurrentVersion() &&
       executeGeneralSQLQueryWithCallbackAndContext("END TRANSACTION ", {}, nullptr);
  // The rollback result is ignored: after some errors, such as a full disk, SQLite may have rolled
  // back already.
  if (!ok) {
    int error = lastSqliteError_;
    (void)executeGeneralSQLQueryWithCallbackAndContext("ROLLBACK TRANSACTION ", {}, nullptr);
    lastSqliteError_ = error;
  }
  return ok;
}
