/*
 * Keeps one SQLite connection to the preferences file and offers record reads, writes and deletes
 * on it. Opening prepares the folder and file, sets the lock timeout and creates or checks the
 * schema; only then is the path remembered for later repairs. Statements go through Run, which
 * retries while the database is busy and turns SQLite results into OpdStatus. Writes and deletes
 * each use their own transaction and roll it back on failure. A file reported as corrupt is
 * deleted and created again, and if it cannot be deleted, a flag makes opd_consumeRecreatedDB take
 * the matter up later.
 */
#include "stores/opm/opm_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/logging/util_log.h"
#include "stores/common/sqlite_statement.h"
#include "stores/common/store_files.h"
#include "stores/common/store_log.h"
#include "stores/opm/crypt_engine.h"
#include "stores/opm/internal/key_cache.h"

using namespace velna::stores;

namespace {

constexpr char kComponent[] = "OPM";
// The name contains a space, so it is valid in SQL only in the quoted form that executeTransaction
// makes.
constexpr char kCreateTransaction[] = "CREATE DB";
constexpr char kSetTransaction[] = "setValueTransaction";
// Access for the owner alone: read and write on the file, and search as well on the folders that
// are created for it.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

// One repair of a permission failure per process, whichever session meets it.
std::atomic<bool> g_permissionRepairAvailable{true};

// The comparison is exact, so "subdomain" in lower case is refused although SQLite itself would
// accept it.
bool IsKnownColumn(const std::string& column) {
  return column == "domain" || column == "subDomain" || column == "key" || column == "value";
}

// Makes the file empty with the store's mode before SQLite opens it, so that
// it never exists with a wider mode; an existing file is left alone.
void PrecreateFile(const std::string& path) {
  // O_EXCL makes the call fail for an existing file, which is then not touched. The result is not
  // reported, because the SQLite open that follows meets the same problem and returns it.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd >= 0) close(fd);
}

// A corrupt database's journal must go with it, or SQLite would roll it into
// the new file.
bool DeleteDatabaseFiles(const std::string& path) {
  // The companion files go only after the main file is gone, since a database that stays may still
  // need its journal. The result speaks for the main file alone.
  bool removed = DeleteFileIfExists(path);
  if (removed) {
    for (const char* suffix : {"-journal", "-wal", "-shm"}) DeleteFileIfExists(path + suffix);
  }
  return removed;
}

}  // namespace

// The low byte of an extended SQLite code is its primary code: SQLITE_IOERR_READ is 266, and 266 &
// 0xFF is 10, SQLITE_IOERR.
OpdStatus MapSqliteResultToOpdStatus(int sqliteResult) {
  switch (sqliteResult & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kOpdSuccess;
    // This group leads to the mode repair in opd_setValueWithFields and to one retry by the
    // caller.
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_AUTH:
      return kOpdErrAuth;
    // Only SQLITE_BUSY lands here; SQLITE_LOCKED is not listed and becomes kOpdErrOther.
    case SQLITE_BUSY:
      return kOpdErrBusy;
    case SQLITE_NOMEM:
      return kOpdErrNoMemory;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return kOpdErrIO;
    // The status from this group makes callers delete the file with all its values, so a code that
    // can come from a passing condition must not be added.
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return kOpdErrCorrupt;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY:
      return kOpdErrNotFound;
    case SQLITE_CONSTRAINT:
      return kOpdErrConstraint;
    default:
      return kOpdErrOther;
  }
}

// Gives the file the store's mode. A path that lstat cannot find counts as success, because
// PrecreateFile sets the mode of a new file; an empty path, a file that is not regular or a failed
// chmod gives -1.
int setFileAttributesToDefault(const std::string& path) {
  if (path.empty()) {
    VORERaruz::UtilLog(kLogInfo, kComponent, "Invalid arguments to setFileAttributesToDefault");
    return -1;
  }
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) {
    VORERaruz::UtilLog(kLogInfo, kComponent, "File Path :%s does not exist", path.c_str());
    return 0;
  }
  // Never change the mode of whatever a link points at.
  if (!S_ISREG(info.st_mode) || chmod(path.c_str(), kFileMode) != 0) {
    // For a file that is not regular chmod was not called, so errno would be a leftover and EINVAL
    // is logged instead.
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Failed to set default attributes for File :%s error:%d ", path.c_str(),
                       S_ISREG(info.st_mode) ? errno : EINVAL);
    return -1;
  }
  return 0;
}

// Appends to `clause` and `parameters` and clears neither. An empty text drops its condition:
// domain "a", no sub-domain and key "k" give "WHERE domain = ? AND key = ?" with the parameters
// "a" and "k". With all three empty nothing is appended, and the statement covers every record.
int createWhereClause(const std::string& domain, const std::string& subDomain,
                      const std::string& key, std::string& clause,
                      std::vector<std::string>& parameters) {
  if (domain.empty() && subDomain.empty() && key.empty()) {
    VORERaruz::UtilLog(
        kLogDebug, kComponent,
        "since all where clauses are empty, not required to create where clause");
    return 0;
  }
  clause += "WHERE ";
  bool first = true;
  // Column and text are added in the same step, so the order of the parameters matches the order
  // of the question marks.
  for (const auto& [column, text] :
       {std::pair<const char*, const std::string&>{"domain", domain},
        {"subDomain", subDomain},
        {"key", key}}) {
    if (text.empty()) continue;
    if (!first) clause += " AND ";
    clause += column;
    clause += " = ?";
    parameters.push_back(text);
    // Cleared after the first condition written, not after the first column seen; an empty domain
    // thus does not leave a leading AND.
    first = false;
  }
  return 0;
}

opmDb::opmDb(OpmDbTimings timings) : timings_(timings) {}

// Tries the normal close with its retries first; a handle that is still busy after that is given
// up to the quiet close.
opmDb::~opmDb() {
  if (db_) (void)opd_closeSession();
  CloseHandleQuietly();
}

// sqlite3_close_v2 accepts a connection with unfinished statements and frees it once they are
// finalized, so the pointer can be forgotten at once. opd_closeSession in contrast reports such a
// connection as busy and keeps it.
void opmDb::CloseHandleQuietly() {
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// Runs one statement with its values bound as text. Matching rows are appended to `rows`, and
// `lastValue` receives the last column of the last row; either may be null. Neither is changed
// when the statement fails, because the results are gathered in `collected` first.
OpdStatus opmDb::Run(const std::string& sql, const std::vector<std::string>& parameters,
                     std::vector<opmData>* rows, std::string* lastValue) {
  if (!db_) return kOpdErrNotOpen;
  int result = SQLITE_OK;
  std::string errorText;
  std::vector<SqlRow> collected;
  // timings_.busyAttempts must be at least 1: with 0 the statement would not run and `result`
  // would stay SQLITE_OK.
  for (int attempt = 1; attempt <= timings_.busyAttempts; ++attempt) {
    // Each attempt starts the statement from the beginning, so rows from an interrupted one would
    // otherwise appear twice.
    collected.clear();
    result = RunBoundStatement(db_, sql, parameters, &collected, &errorText);
    if (result != SQLITE_BUSY) break;
    // No pause after the last attempt: three attempts wait twice. This is in addition to the busy
    // timeout that SQLite applies inside each attempt.
    if (attempt < timings_.busyAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timings_.busyRetrySleepMillis));
    }
  }
  if (result != SQLITE_OK) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "Error could not executeGeneralSQLQuery. error :%d errorMsg: %s", result,
                       errorText.c_str());
    VORERaruz::UtilLog(kLogWarn, kComponent, "Sql Query Failed %s.", sql.c_str());
    return MapSqliteResultToOpdStatus(result);
  }
  for (const SqlRow& row : collected) {
    if (lastValue) {
      // A NULL column gives an empty text. Without any row the string keeps what the caller put
      // there.
      for (const auto& value : row.values) *lastValue = value.value_or("");
    }
    if (rows) {
      opmData data;
      bool any = false;
      for (size_t c = 0; c < row.names.size(); ++c) {
        // A NULL leaves the field empty, and only the other columns mark the row as worth
        // returning.
        if (!row.values[c]) continue;
        const std::string& name = row.names[c];
        // Fields are matched by column name, so the order of the columns in the SELECT does not
        // matter.
        std::string* field = name == "domain"      ? &data.domain
                             : name == "subDomain" ? &data.subDomain
                             : name == "key"       ? &data.key
                             : name == "value"     ? &data.value
                                                   : nullptr;
        if (field) {
          *field = *row.values[c];
          any = true;
        }
      }
      if (any) rows->push_back(std::move(data));
    }
  }
  return kOpdSuccess;
}

// On an open session this returns success without comparing paths, so a different file needs
// opd_closeSession first.
OpdStatus opmDb::opd_openSession(const std::string& path) {
  if (db_) {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "OPM db session is already initialized in opd_openSession");
    return kOpdSuccess;
  }
  OpdStatus status;
  // The mode of an existing file is reset before the open, because SQLite falls back to a
  // read-only connection when the file is write-protected.
  if (FileExistsAtPath(path)) {
    (void)setFileAttributesToDefault(path);
    status = opd_initDbWithPath(path, false);
  } else {
    status = opd_initDbWithPath(path, true);
  }
  if (status == kOpdErrCorrupt) {
    // Only a file SQLite cannot read as a database is given up.
    if (!DeleteDatabaseFiles(path)) return status;
    VORERaruz::UtilLog(
        kLogInfo, kComponent,
        "Deleted corrupted opm.db file, now recreating one with default permissions");
    status = opd_initDbWithPath(path, true);
  }
  return status;
}

// Drops any earlier handle, even if the new open then fails. With `create` true an existing file
// is still opened as it is; with false a missing one is an error.
OpdStatus opmDb::opd_initDbWithPath(const std::string& path, bool create) {
  if (path.empty()) return kOpdErrInvalidArgs;
  CloseHandleQuietly();
  // Checked before any folder or file is made, so that nothing is created or opened through such a
  // path.
  if (SpecialFileAtDatabasePath(path)) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "opm database at path %s is not a regular file",
                       path.c_str());
    return kOpdErrMissing;
  }
  bool exists = FileExistsAtPath(path);
  if (!create && !exists) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "opm database is not present at path %s",
                       path.c_str());
    return kOpdErrMissing;
  }
  if (create && !exists) {
    // Works on a copy, since RemoveFileSpec cuts the file name off in place and the full path is
    // needed again below.
    std::string folder = path;
    if (!RemoveFileSpec(folder)) {
      VORERaruz::UtilLog(kLogError, kComponent, "Failed in removing db name from its path");
      return kOpdErrMissing;
    }
    if (!CreateDirectoryPath(folder, kFolderMode)) {
      VORERaruz::UtilLog(kLogError, kComponent, "Failed in directory creation at path");
      return kOpdErrMissing;
    }
    PrecreateFile(path);
  }
  // SQLITE_OPEN_NOFOLLOW refuses symbolic links in the path, like O_NOFOLLOW does for the file in
  // PrecreateFile.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | (create ? SQLITE_OPEN_CREATE : 0);
  int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (result != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and the message belongs to it, so
    // it is copied before the handle is closed. The handle is null only when SQLite could not
    // allocate it.
    std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(result);
    CloseHandleQuietly();
    OpdStatus status = MapSqliteResultToOpdStatus(result);
    if (status == kOpdErrCorrupt) DeleteDatabaseFiles(path);
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "Failed in opening opm database error:%d  errorMsg:%s", result,
                       message.c_str());
    return status;
  }
  // Not fatal: without the timeout the attempts in Run still wait for other connections.
  if (sqlite3_busy_timeout(db_, timings_.busyTimeoutMillis) != SQLITE_OK) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in setting timeout for the database");
  }
  // sqlite3_open_v2 does not read the file's content. The first query inside this call does, so a
  // file that is not a database shows up here and not at the open.
  OpdStatus status = opd_createUpdateDb();
  if (status != kOpdSuccess) {
    if (sqlite3_close(db_) != SQLITE_OK) {
      VORERaruz::UtilLog(kLogWarn, kComponent,
                         "Failed in closing sqlite db in opd_initDbWithPath");
    }
    CloseHandleQuietly();
    if (status == kOpdErrCorrupt) DeleteDatabaseFiles(path);
    return status;
  }
  // Set only after the schema step succeeded; the repair and the recreation both use this path.
  path_ = path;
  return kOpdSuccess;
}

// Chooses between creating and checking the schema by the number of entries in sqlite_master. Any
// entry at all makes the file count as an existing store.
OpdStatus opmDb::opd_createUpdateDb() {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "OPM db is not initialized in opd_createUpdateDb");
    return kOpdErrNotOpen;
  }
  std::string count;
  OpdStatus status = Run("select count(*) from sqlite_master", {}, nullptr, &count);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in looking for opm_data table");
    return status;
  }
  // Run returns values as text, hence the comparison with "0".
  return count == "0" ? opd_createOPDSchema() : opd_updateOPDSchema();
}

// Both tables and the version entries are made in one transaction. If it breaks off, sqlite_master
// stays empty and the next open starts the creation again, instead of taking half a schema for a
// finished one.
OpdStatus opmDb::opd_createOPDSchema() {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized in opd_createOPDSchema");
    return kOpdErrNotOpen;
  }
  OpdStatus status = opd_beginTransaction(kCreateTransaction);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in begin db create transaction");
    (void)opd_rollbackTransaction(kCreateTransaction);
    return status;
  }
  // A step with a null `failure` is not logged by itself but still ends the creation when it
  // fails.
  struct Step {
    const char* sql;
    std::vector<std::string> parameters;
    const char* failure;
  };
  const Step steps[] = {
      {"CREATE TABLE IF NOT EXISTS opm_data ( domain varchar(25), subDomain varchar(25), key "
       "varchar(100), value TEXT, PRIMARY KEY (domain, subDomain, key) );",
       {},
       "Failed in create opm_data table creation"},
      {"CREATE TABLE IF NOT EXISTS opm_meta ( key varchar(25), value TEXT, constraint pk "
       "PRIMARY KEY (key) )",
       {},
       "Failed in create opm_meta table creation"},
      {"INSERT OR REPLACE INTO opm_meta (key,value) VALUES (?,?)",
       {"schema_version", "1"},
       nullptr},
      {"INSERT OR REPLACE INTO opm_meta (key,value) VALUES (?,?)",
       {"schema_compatibility_version", "1"},
       nullptr},
  };
  for (const Step& step : steps) {
    status = Run(step.sql, step.parameters, nullptr, nullptr);
    if (status != kOpdSuccess) {
      if (step.failure) VORERaruz::UtilLog(kLogWarn, kComponent, "%s", step.failure);
      (void)opd_rollbackTransaction(kCreateTransaction);
      return status;
    }
  }
  status = opd_endTransaction(kCreateTransaction);
  if (status != kOpdSuccess) {
    // A schema that was never committed does not exist.
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in end opm db creation");
    (void)opd_rollbackTransaction(kCreateTransaction);
    return status;
  }
  return kOpdSuccess;
}

// A missing entry is not an error: Run finds no row, returns success and leaves the string as the
// caller passed it.
OpdStatus opmDb::opd_getOpdSchemaVersion(std::string& version,
                                         std::string& compatibilityVersion) {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized in opd_getOpdSchemaVersion");
    return kOpdErrNotOpen;
  }
  const char* sql = "SELECT value FROM opm_meta WHERE key=?";
  OpdStatus status = Run(sql, {"schema_version"}, nullptr, &version);
  if (status != kOpdSuccess) return status;
  return Run(sql, {"schema_compatibility_version"}, nullptr, &compatibilityVersion);
}

OpdStatus opmDb::opd_updateOPDSchema() {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized in opd_updateOPDSchema");
    return kOpdErrNotOpen;
  }
  std::string version, compatibility;
  OpdStatus status = opd_getOpdSchemaVersion(version, compatibility);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Failed in retreiving the current db version");
    return status;
  }
  // atoi gives 0 for an empty or non-numeric text, so a missing version entry takes the second
  // branch.
  if (std::atoi(version.c_str()) >= 1 && std::atoi(compatibility.c_str()) >= 1) {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Schema version and schema compatibility version are same or greater "
                       "than current\n");
  } else {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Db version is less than the version expected by library, functionality "
                       "not implemented yet");
  }
  return kOpdSuccess;
}

// Closing a session that is not open succeeds. On failure `db_` is kept, because sqlite3_close
// leaves a busy connection valid, and the caller may try again.
OpdStatus opmDb::opd_closeSession() {
  if (!db_) return kOpdSuccess;
  int result = SQLITE_OK;
  for (int attempt = 1; attempt <= timings_.busyAttempts; ++attempt) {
    result = sqlite3_close(db_);
    // Only a busy connection is worth another try; success and every other error leave the loop at
    // once.
    if (result != SQLITE_BUSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(timings_.busyRetrySleepMillis));
  }
  if (result != SQLITE_OK) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "Failed to close opm database with sqliteCloseStatus as %d", result);
    return MapSqliteResultToOpdStatus(result);
  }
  db_ = nullptr;
  return kOpdSuccess;
}

// The name becomes part of the SQL text, since it cannot be a bound value, and is therefore
// quoted. SQLite accepts the name but ignores it, and transactions do not nest: a BEGIN inside an
// open one fails.
OpdStatus opmDb::executeTransaction(const std::string& statement, const std::string& name) {
  return Run(statement + QuoteIdentifier(name), {}, nullptr, nullptr);
}

// A plain BEGIN takes no lock on the file yet, so a conflict with another writer appears at the
// first write or at the commit.
OpdStatus opmDb::opd_beginTransaction(const std::string& name) {
  return executeTransaction("BEGIN TRANSACTION ", name);
}

// Fails when no transaction is open, for example after SQLite has rolled back by itself on a
// severe error, so callers do not let its result replace the original error.
OpdStatus opmDb::opd_rollbackTransaction(const std::string& name) {
  return executeTransaction("ROLLBACK TRANSACTION ", name);
}

// END is SQLite's other word for COMMIT. A commit that fails because the database is busy leaves
// the transaction open, which is why callers roll back afterwards.
OpdStatus opmDb::opd_endTransaction(const std::string& name) {
  return executeTransaction("END TRANSACTION ", name);
}

// Relies on the primary key of the three texts: INSERT OR REPLACE overwrites an existing record
// instead of adding a second. The value may be empty, the three texts may not. A failed insert
// returns its own status, which the caller can act on, while a failed begin or commit becomes
// kOpdErrTransaction, for which opm.cc does not retry.
OpdStatus opmDb::opd_setValueWithFields(const std::string& domain, const std::string& subDomain,
                                        const std::string& key, const std::string& value) {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized in opd_setValueWithFields");
    return kOpdErrNotOpen;
  }
  if (domain.empty() || subDomain.empty() || key.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Invalid arguments to opd_setValueWithFields");
    return kOpdErrInvalidArgs;
  }
  OpdStatus status = opd_beginTransaction(kSetTransaction);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Failed in begin set transaction in opd_setValueWithFields with error as : %d", status);
    return kOpdErrTransaction;
  }
  status =
      Run("INSERT OR REPLACE INTO opm_data (domain, subDomain, key, value) VALUES (?,?,?,?)",
          {domain, subDomain, key, value}, nullptr, nullptr);
  // The exchange runs only for a permission failure, so other errors do not use up the single
  // repair. Once it is spent, later permission failures take the ordinary error branch below.
  if (status == kOpdErrAuth && g_permissionRepairAvailable.exchange(false)) {
    // Reopen the file: opening resets its mode to the store's own, which
    // repairs a file that was made read-only. The caller retries once.
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Permission issue while setting value in database");
    (void)opd_rollbackTransaction(kSetTransaction);
    std::string path = path_;
    // The handle has to go first: an open connection keeps the access it was opened with, whatever
    // mode the file gets afterwards.
    if (opd_closeSession() != kOpdSuccess) {
      VORERaruz::UtilLog(kLogError, kComponent, "Failed in closing the database");
      return kOpdErrAuth;
    }
    (void)setFileAttributesToDefault(path);
    (void)opd_initDbWithPath(path, false);
    return kOpdErrAuth;
  }
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Failed in setting value for key in opd_setValueWithFields with error as : %d", status);
    // Without the rollback the transaction would stay open and the BEGIN of the next write would
    // fail.
    if (opd_rollbackTransaction(kSetTransaction) != kOpdSuccess) {
      VORERaruz::UtilLog(kLogError, kComponent,
                         "Failed in rollback set transaction in opd_setValueWithFields");
    }
    return status;
  }
  status = opd_endTransaction(kSetTransaction);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(kLogError, kComponent,
                       "Failed in end set transaction in opd_setValueWithFields with error: %d",
                       status);
    (void)opd_rollbackTransaction(kSetTransaction);
    return kOpdErrTransaction;
  }
  return kOpdSuccess;
}

// For the column "value" and three non-empty texts this runs "SELECT value FROM  opm_data WHERE
// domain = ? AND subDomain = ? AND key = ?". Empty texts widen the search, and found records are
// added to those already in `records`. A closed session is reported by Run.
OpdStatus opmDb::opd_getRecordsWithFields(const std::vector<std::string>& columns,
                                          const std::string& domain,
                                          const std::string& subDomain, const std::string& key,
                                          std::vector<opmData>& records) {
  if (columns.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Invalid arguments to opd_getRecordsWithFields");
    return kOpdErrInvalidArgs;
  }
  std::string sql = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) {
    // Column names become SQL text: only the table's own are accepted.
    if (!IsKnownColumn(columns[i])) {
      VORERaruz::UtilLog(kLogWarn, kComponent, "Invalid arguments to opd_getRecordsWithFields");
      return kOpdErrInvalidArgs;
    }
    if (i) sql += ",";
    sql += columns[i];
  }
  sql += " FROM  opm_data ";
  std::vector<std::string> parameters;
  (void)createWhereClause(domain, subDomain, key, sql, parameters);
  return Run(sql, parameters, &records, nullptr);
}

// An empty key deletes the whole sub-domain. An empty domain or sub-domain is refused, so one call
// cannot clear the table. Deleting a record that does not exist succeeds.
OpdStatus opmDb::opd_deleteRecordWithFields(const std::string& domain,
                                            const std::string& subDomain,
                                            const std::string& key) {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized in opd_deleteRecordWithFields");
    return kOpdErrNotOpen;
  }
  if (domain.empty() || subDomain.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Invalid arguments to opd_deleteRecordWithFields");
    return kOpdErrInvalidArgs;
  }
  OpdStatus status = opd_beginTransaction(kSetTransaction);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Failed in begin set transaction in opd_deleteRecordWithFields with error as : %d",
        status);
    return kOpdErrTransaction;
  }
  std::string sql = "DELETE FROM opm_data WHERE domain=? AND subDomain=?";
  std::vector<std::string> parameters = {domain, subDomain};
  // The condition and its parameter are added together, as the number of question marks must match
  // the parameters.
  if (!key.empty()) {
    sql += " AND key=?";
    parameters.push_back(key);
  }
  status = Run(sql, parameters, nullptr, nullptr);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Failed in setting value for key in opd_deleteRecordWithFields with error as : %d",
        status);
    if (opd_rollbackTransaction(kSetTransaction) != kOpdSuccess) {
      VORERaruz::UtilLog(kLogError, kComponent,
                         "Failed in rollback set transaction in opd_deleteRecordWithFields");
    }
    return status;
  }
  // The deletion becomes permanent only here; if the commit fails, the rollback brings the records
  // back.
  status = opd_endTransaction(kSetTransaction);
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Failed in end set transaction in opd_deleteRecordWithFields with error: %d", status);
    (void)opd_rollbackTransaction(kSetTransaction);
    return kOpdErrTransaction;
  }
  return kOpdSuccess;
}

// Tests the file with a real write, since the mode alone does not show that SQLite can write. The
// status is that of the write; a dummy record that cannot be removed is only logged. The write can
// also trigger the one permission repair, and then kOpdErrAuth is returned although the file was
// reopened.
OpdStatus opmDb::opd_checkDBfileWriteable() {
  OpdStatus status =
      opd_setValueWithFields("DummyDomain", "DummySubDomain", "DummyKey", "DummyValue");
  if (status == kOpdSuccess &&
      opd_deleteRecordWithFields("DummyDomain", "DummySubDomain", "DummyKey") != kOpdSuccess) {
    VORERaruz::UtilLog(kLogInfo, kComponent, "Failed to delete dummy record entered in opm.db");
  }
  return status;
}

// Replaces the current file with an empty store at the same path, so all records are lost. It
// needs an open session and uses the path of the last successful open.
OpdStatus opmDb::opd_tryDBDeleteRecreate() {
  if (!db_) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized in opd_tryDBDeleteRecreate");
    return kOpdErrNotOpen;
  }
  OpdStatus closeStatus = opd_closeSession();
  // Not a reason to stop: the file may be deletable even while the connection is still busy.
  if (closeStatus != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogWarn, kComponent,
        "OPM db session closing failed in opd_tryDBDeleteRecreate with opdStatus: %d ",
        closeStatus);
  }
  if (DeleteDatabaseFiles(path_)) {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Deleted corrupted opm.db file successfully in opd_tryDBDeleteRecreate");
    // Drops the handle left over when the close above failed; it refers to the deleted file and
    // must not be used for the new one.
    CloseHandleQuietly();
    OpdStatus status = opd_initDbWithPath(path_, true);
    if (status != kOpdSuccess) {
      VORERaruz::UtilLog(kLogInfo, kComponent,
                         "failed in recreating DB after corrupted DB deletion in "
                         "opd_tryDBDeleteRecreate");
    }
    return status;
  }
  // Without this flag opd_consumeRecreatedDB returns success at once and does nothing.
  pendingRecreation_ = true;
  VORERaruz::UtilLog(kLogInfo, kComponent,
                     "Deletion of corrup opm.db file failed in opd_tryDBDeleteRecreate - there "
                     "might be other open handles");
  return closeStatus;
}

// Finishes a recreation that could not be done earlier, when the old file could not be deleted. It
// reopens the file if necessary and accepts it only after a test write.
OpdStatus opmDb::opd_consumeRecreatedDB() {
  if (!pendingRecreation_) {
    VORERaruz::UtilLog(
        kLogTrace, kComponent,
        "Sqlite db is already properly initialized so opd_consumeRecreatedDB is a "
        "no-op");
    return kOpdSuccess;
  }
  // Opens without creating, because the file whose deletion failed is expected to be there still.
  OpdStatus status = db_ ? kOpdSuccess : opd_initDbWithPath(path_, false);
  if (status == kOpdSuccess) status = opd_checkDBfileWriteable();
  if (status == kOpdSuccess) {
    // Cleared only after the write test has passed; after any other outcome the flag stays set and
    // the next call tries again.
    pendingRecreation_ = false;
    return kOpdSuccess;
  }
  VORERaruz::UtilLog(kLogTrace, kComponent,
                     "failed in opd_initDbWithPath in opd_consumeRecreatedDB");
  // Only a file that is still unreadable as a database is given up.
  if (status == kOpdErrCorrupt && db_) return opd_tryDBDeleteRecreate();
  return status;
}

// Uses the first key that is not empty, in the order key1, key2, default, which is also the order
// in which opm.cc tries them for reading. A value written under key2 because key1 was missing
// therefore stays readable when key1 is back: key1 fails and key2 follows.
OpdStatus opmDb::opd_tryEncrypting(const char*& value, std::string& encrypted) {
  OpmKeys keys = CurrentOpmKeys();
  std::string key;
  if (!keys.key1.empty()) {
    key = keys.key1;
  } else if (!keys.key2.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "PrimaryKey is empty, trying Fallback Key");
    key = keys.key2;
  } else {
    VORERaruz::UtilLog(kLogError, kComponent, "key generated from MSIG cannot be null ");
    key = keys.defaultKey;
  }
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  if (!engine.initialize(CE_ENCRYPTION_DEFAULT, key)) {
    VORERaruz::UtilLog(kLogError, kComponent,
                       "Failed to initialize crypt Engine in opd_tryEncrypting");
    return kOpdErrOther;
  }
  // A null value is encrypted as an empty text; opm_setValueForKey calls this only for values that
  // are not empty.
  if (engine.encrypt(value ? value : "", encrypted) != CE_OK) {
    VORERaruz::UtilLog(kLogError, kComponent, "failed to encrypt in opd_tryEncrypting");
    return kOpdErrOther;
  }
  return kOpdSuccess;
}
