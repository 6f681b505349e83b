/*
 * Answers questions about installed products from one SQLite database and turns the outcomes into
 * kRuv result codes. init settles the path, makes the folder and opens the wrapper; it has to
 * succeed before queries and transactions can work. The status and meta lookups check their
 * arguments and then share firstProductValue, which builds a column map and reads one cell. When a
 * wrapper call fails, LastError translates the SQLite result the wrapper kept, so it must be read
 * before the next wrapper call.
 */
#include "stores/install_db/ruv_db_communicator.h"

#include "foundation/files/file_utils.h"
#include "stores/common/store_files.h"

namespace RUVWrapper {
namespace {

constexpr mode_t kFolderMode = 0755;  // read by every user's installer

const char* FamilyText(NXProcessorFamily family) { return family == 0 ? "32Bit" : "64Bit"; }

}  // namespace

RUVDBCommunicator::RUVDBCommunicator(std::string dbPath, RUVSqliteTimings timings)
    : dbPath_(std::move(dbPath)), wrapper_(timings) {}

// A close that fails leaves the handle with wrapper_, whose own destructor runs next and tries
// again.
RUVDBCommunicator::~RUVDBCommunicator() { (void)wrapper_.closeDB(); }

unsigned int RUVDBCommunicator::MapSqliteResult(int sqliteResult) {
  // The low byte is SQLite's primary code, so extended codes fold into their family:
  // SQLITE_IOERR_READ is 266, and 266 & 0xFF is 10, SQLITE_IOERR.
  switch (sqliteResult & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kRuvSuccess;
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kRuvPermission;
    case SQLITE_BUSY:
      return kRuvBusy;
    case SQLITE_NOMEM:
      return kRuvNoMemory;
    case SQLITE_READONLY:
      return kRuvReadOnly;
    case SQLITE_IOERR:
    case SQLITE_FULL:
      return kRuvIOError;
    case SQLITE_CORRUPT:
      return kRuvCorrupt;
    case SQLITE_NOTFOUND:
    case SQLITE_EMPTY:
      return kRuvNotFound;
    case SQLITE_CANTOPEN:
      return kRuvCannotOpen;
    case SQLITE_CONSTRAINT:
      return kRuvConstraint;
    case SQLITE_MISMATCH:
      return kRuvMismatch;
    case SQLITE_FORMAT:
      return kRuvFormat;
    case SQLITE_NOTADB:
      return kRuvNotADatabase;
    default:
      return kRuvOtherError;
  }
}

std::string RUVDBCommunicator::MetaKeyText(ProductMetaInfoKey key) {
  static const char* const kKeys[] = {
      "AppLaunch",   "InstallLang",          "LatestInstalledVersion",  "BaseVersion",
      "Platform",    "ConflictingProcesses", "ConflictingProcessesXML", "Name",
      "BuildVersion"};
  // The order of kKeys is the numbering callers use: 0 is "AppLaunch" and 8 is "BuildVersion". New
  // names belong at the end, or existing numbers would change meaning.
  return key < sizeof kKeys / sizeof kKeys[0] ? kKeys[key] : "";
}

// A null pointer or a family above 1 leaves that column out of the map, so it does not restrict
// the query. firstProductValue passes 2 for the family it does not want to compare.
void RUVDBCommunicator::insertIntoQueryMap(RUVColumnMap& map, const char* sapCode,
                                           const char* productVersion, NXProcessorFamily family,
                                           const char* packageName, const char* packageVersion,
                                           const char* key, const char* referencingSapCode,
                                           const char* referencingProductVersion,
                                           NXProcessorFamily referencingFamily) {
  if (sapCode) map["SAPCode"] = sapCode;
  if (productVersion) map["ProductVersion"] = productVersion;
  if (family <= 1) map["ProcessorFamily"] = FamilyText(family);
  if (packageName) map["PackageName"] = packageName;
  if (packageVersion) map["PackageVersion"] = packageVersion;
  if (key) map["Key"] = key;
  if (referencingSapCode) map["ReferencingSAPCode"] = referencingSapCode;
  if (referencingProductVersion) map["ReferencingProductVersion"] = referencingProductVersion;
  if (referencingFamily <= 1) map["ReferencingProcessorFamily"] = FamilyText(referencingFamily);
}

unsigned int RUVDBCommunicator::LastError() const {
  unsigned int code = MapSqliteResult(wrapper_.getLastSqliteError());
  // A failure SQLite did not report (a refused schema) is still a failure.
  if (code == kRuvSuccess) return kRuvOtherError;
  return code;
}

std::string RUVDBCommunicator::DefaultDbPath() {
  std::string folder;
  if (!VORERaruz::FileUtils::GetDirectoryPath(3, folder)) return "";
  return folder + "/Velna/caps/nxruv.db";
}

unsigned int RUVDBCommunicator::init(DBOpenMode mode) {
  if (dbPath_.empty()) {
    dbPath_ = DefaultDbPath();
    if (dbPath_.empty()) return kRuvCannotOpen;
  }
  // Checked before any folder work; an open database keeps the mode it was opened with, whatever
  // mode is passed now.
  if (wrapper_.isInitialized()) return kRuvSuccess;
  // Every session makes the "caps" folder when it is missing, also one that
  // only reads (whose open then finds no database: 22). A reader that
  // cannot make it leaves the answer to the open.
  std::string folder = dbPath_;
  // The mode test comes last so that the folder is attempted in every mode, while a failure ends
  // the call only for a writer.
  if (velna::stores::RemoveFileSpec(folder) &&
      !velna::stores::CreateDirectoryPath(folder, kFolderMode) && mode != 0) {
    return kRuvCannotOpen;
  }
  if (!wrapper_.initWithDBPath(dbPath_.c_str(), mode)) return LastError();
  return kRuvSuccess;
}

unsigned int RUVDBCommunicator::firstProductValue(const char* sapCode,
                                                  const char* productVersion,
                                                  NXProcessorFamily family, const char* key,
                                                  const char* table, const char* column,
                                                  std::string& value) {
  value.clear();
  RUVColumnMap query;
  // The 2 keeps ReferencingProcessorFamily out; neither table read through here has that column,
  // and naming it would make the statement fail.
  insertIntoQueryMap(query, sapCode, productVersion, family, nullptr, nullptr, key, nullptr,
                     nullptr, 2);
  ResultSet results({column});
  if (!wrapper_.getResultSetFromTableWithMapAndPredicates(query, " == ", " AND ", table,
                                                          results)) {
    return LastError();
  }
  // Only one column was requested, so it is column 0. The product columns, plus Key for the meta
  // table, form the primary key, so at most one row can match.
  if (!results.getValueAtRowAndColumn(0, 0, value)) {
    value.clear();
    return kRuvNotFound;
  }
  return kRuvSuccess;
}

unsigned int RUVDBCommunicator::getProductInstallStatus(const char* sapCode,
                                                        const char* productVersion,
                                                        NXProcessorFamily family,
                                                        NXInstallStatus* status) {
  if (!sapCode || !productVersion || family > 1) return kRuvInvalidArgument;
  std::string value;
  const unsigned int code = firstProductValue(sapCode, productVersion, family, nullptr,
                                              "product_installation_info", "Status", value);
  // Not found goes on, because the caller still gets a status for it; other errors return with
  // *status untouched.
  if (code != kRuvSuccess && code != kRuvNotFound) return code;
  if (status) {
    if (value.empty()) {
      *status = kNXInstallStatusNotInstalled;
    } else {
      // A negative number wraps to a large unsigned one and fails the range test like any number
      // above 2: "-1" becomes 4294967295 and "7" stays 7, and both end as not installed. Text that
      // does not start with a number counts as 0.
      unsigned int number = static_cast<unsigned int>(std::atoi(value.c_str()));
      *status = number <= 2 ? number : static_cast<unsigned int>(kNXInstallStatusNotInstalled);
    }
  }
  return code;
}

unsigned int RUVDBCommunicator::getProductMetaInfo(const char* sapCode,
                                                   const char* productVersion,
                                                   NXProcessorFamily family,
                                                   ProductMetaInfoKey key, std::string& value) {
  std::string text = MetaKeyText(key);
  return getProductMetaInfo(sapCode, productVersion, family, text.c_str(), value);
}

unsigned int RUVDBCommunicator::getProductMetaInfo(const char* sapCode,
                                                   const char* productVersion,
                                                   NXProcessorFamily family, const char* key,
                                                   std::string& value) {
  if (!sapCode || !productVersion || family > 1) return kRuvInvalidArgument;
  std::string found;
  const unsigned int code = firstProductValue(sapCode, productVersion, family, key,
                                              "product_installation_meta_info", "Value", found);
  // Written only on success, so the caller's value survives a failed lookup.
  if (code == kRuvSuccess) value = found;
  return code;
}

unsigned int RUVDBCommunicator::beginTransction(const char* name) {
  if (!name) return kRuvInvalidArgument;
  if (!wrapper_.beginTransction(name)) return LastError();
  return kRuvSuccess;
}

// A transaction ended here marks a newly created file as worth keeping; otherwise the wrapper may
// delete that file at close.
unsigned int RUVDBCommunicator::endTransaction(const char* name) {
  if (!name) return kRuvInvalidArgument;
  if (!wrapper_.endTransaction(name)) return LastError();
  return kRuvSuccess;
}

unsigned int RUVDBCommunicator::finalize() {
  return wrapper_.closeDB() ? kRuvSuccess : kRuvCloseFailed;
}

}  // namespace RUVWrapper
