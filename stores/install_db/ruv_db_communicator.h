#pragma once

#include <string>

#include "stores/install_db/ruv_db.h"
#include "stores/install_db/ruv_sqlite_wrapper.h"

namespace RUVWrapper {

// The install database as one session sees it: finds and opens the file,
// reads install status and meta values, and maps SQLite results onto the
// ruvDb result codes. Used by one thread at a time; writes no log.
class RUVDBCommunicator {
 public:
  // `dbPath` empty: the machine-wide file <Application Support>/Velna/caps/
  // nxruv.db of the folder table.
  explicit RUVDBCommunicator(std::string dbPath = "", RUVSqliteTimings timings = {});
  virtual ~RUVDBCommunicator();  // closes the database
  RUVDBCommunicator(const RUVDBCommunicator&) = delete;
  RUVDBCommunicator& operator=(const RUVDBCommunicator&) = delete;

  // Opens the database: read-only for mode 0 (never creating the file or
  // its folder), else read-write, creating both. 0 when already open.
  unsigned int init(DBOpenMode mode);
  unsigned int getProductInstallStatus(const char* sapCode, const char* productVersion,
                                       NXProcessorFamily family, NXInstallStatus* status);
  unsigned int getProductMetaInfo(const char* sapCode, const char* productVersion,
                                  NXProcessorFamily family, ProductMetaInfoKey key,
                                  std::string& value);
  unsigned int getProductMetaInfo(const char* sapCode, const char* productVersion,
                                  NXProcessorFamily family, const char* key,
                                  std::string& value);
  unsigned int beginTransction(const char* name);
  unsigned int endTransaction(const char* name);
  // 0 when the database closed, 3 when it did not.
  unsigned int finalize();

  const std::string& dbPath() const { return dbPath_; }

  // The machine-wide file: <Application Support>/Velna/caps/nxruv.db of the
  // folder table; empty when that folder cannot be resolved.
  static std::string DefaultDbPath();

  static void insertIntoQueryMap(RUVColumnMap& map, const char* sapCode,
                                 const char* productVersion, NXProcessorFamily family,
                                 const char* packageName, const char* packageVersion,
                                 const char* key, const char* referencingSapCode,
                                 const char* referencingProductVersion,
                                 NXProcessorFamily referencingFamily);
  static unsigned int MapSqliteResult(int sqliteResult);
  // "AppLaunch" ... "BuildVersion"; empty outside the table.
  static std::string MetaKeyText(ProductMetaInfoKey key);

 private:
  unsigned int LastError() const;
  // The first value of `column` in `table` on the row of the product
  // (sapCode, productVersion, family) and, when not null, `key`. kRuvNotFound
  // without such a row (`value` then empty).
  unsigned int firstProductValue(const char* sapCode, const char* productVersion,
                                 NXProcessorFamily family, const char* key, const char* table,
                                 const char* column, std::string& value);

  void* logger_ = nullptr;  // never set: no log
  std::string dbPath_;
  RUVSqliteWrapper wrapper_;
};

}  // namespace RUVWrapper
