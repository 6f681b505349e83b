#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

// The preferences store's session over one SQLite file ("opm.db"): opening
// and creating it with its schema, statements with bound values and a busy
// retry, named transactions, and the repair of a corrupt file.

// Status of every session operation.
enum OpdStatus : int {
  kOpdSuccess = 0,
  kOpdErrNotOpen = 1,
  kOpdErrNoMemory = 3,
  kOpdErrIO = 4,
  kOpdErrConstraint = 6,
  kOpdErrNotFound = 8,
  kOpdErrInvalidArgs = 10,
  kOpdErrAuth = 11,  // not permitted, read-only, cannot open, not authorised
  kOpdErrOther = 12,
  kOpdErrBusy = 14,
  kOpdErrMissing = 17,  // the file is missing, or making its folder failed
  kOpdErrCorrupt = 18,  // corrupt, or not a database
  kOpdErrTransaction = 19,
};

// SQLite result -> status.
OpdStatus MapSqliteResultToOpdStatus(int sqliteResult);

// One row read back; fields the query did not select stay empty.
struct opmData {
  std::string domain;
  std::string subDomain;
  std::string key;
  std::string value;
};

// Waits of a session; the defaults are the store's own.
struct OpmDbTimings {
  int busyTimeoutMillis = 2000;  // SQLite's own wait per statement
  int busyRetrySleepMillis = 500;
  int busyAttempts = 6;  // executions of a statement that stays busy
};

// A session is used by one thread at a time. Other processes may use the
// same file; SQLite's locking with the waits above is the only coordination.
class opmDb {
 public:
  explicit opmDb(OpmDbTimings timings = {});
  ~opmDb();  // closes an open session
  opmDb(const opmDb&) = delete;
  opmDb& operator=(const opmDb&) = delete;

  // Opens the file, creating it (mode 0600, new folders 0700) when missing.
  // Only a file SQLite reports as corrupt or not a database is deleted and
  // made again; busy, I/O and permission failures are returned as they are.
  OpdStatus opd_openSession(const std::string& path);
  // One attempt to open (with `create`: to make) the file and its schema.
  OpdStatus opd_initDbWithPath(const std::string& path, bool create);
  OpdStatus opd_createUpdateDb();
  OpdStatus opd_createOPDSchema();
  OpdStatus opd_updateOPDSchema();
  OpdStatus opd_getOpdSchemaVersion(std::string& version, std::string& compatibilityVersion);
  OpdStatus opd_closeSession();
  bool opd_isInitialized() const { return db_ != nullptr; }

  OpdStatus executeTransaction(const std::string& statement, const std::string& name);
  OpdStatus opd_beginTransaction(const std::string& name);
  OpdStatus opd_rollbackTransaction(const std::string& name);
  OpdStatus opd_endTransaction(const std::string& name);

  // Stores one record (the value as given, possibly empty), replacing an
  // earlier one of the same domain, sub-domain and key.
  OpdStatus opd_setValueWithFields(const std::string& domain, const std::string& subDomain,
                                   const std::string& key, const std::string& value);
  // Reads the records matching the non-empty texts; `columns` may name
  // "domain", "subDomain", "key" and "value" only.
  OpdStatus opd_getRecordsWithFields(const std::vector<std::string>& columns,
                                     const std::string& domain, const std::string& subDomain,
                                     const std::string& key, std::vector<opmData>& records);
  // Deletes one record, or with an empty key every key of the sub-domain.
  OpdStatus opd_deleteRecordWithFields(const std::string& domain, const std::string& subDomain,
                                       const std::string& key);

  OpdStatus opd_checkDBfileWriteable();
  // Closes, deletes and recreates a corrupt file; when it cannot be deleted
  // the recreation is left to the next opd_consumeRecreatedDB.
  OpdStatus opd_tryDBDeleteRecreate();
  OpdStatus opd_consumeRecreatedDB();

  // Encrypts a non-empty value with the first key that exists.
  OpdStatus opd_tryEncrypting(const char*& value, std::string& encrypted);

  const std::string& path() const { return path_; }
  bool pendingRecreation() const { return pendingRecreation_; }

 private:
  // Runs one statement with bound texts, retrying while busy.
  OpdStatus Run(const std::string& sql, const std::vector<std::string>& parameters,
                std::vector<opmData>* rows, std::string* lastValue);
  void CloseHandleQuietly();

  sqlite3* db_ = nullptr;
  std::string path_;
  bool pendingRecreation_ = false;
  OpmDbTimings timings_;
};

// Sets an existing file's mode to 0600; 0 also for a missing file, -1 when
// the path is empty or the change failed.
int setFileAttributesToDefault(const std::string& path);

// The where clause with "?" placeholders for the non-empty texts (in the
// order domain, subDomain, key), appended to `clause`; their values are
// appended to `parameters`. Always 0.
int createWhereClause(const std::string& domain, const std::string& subDomain,
                      const std::string& key, std::string& clause,
                      std::vector<std::string>& parameters);
