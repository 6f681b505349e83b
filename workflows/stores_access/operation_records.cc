#include "workflows/stores_access/operation_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "stores/install_db/ruv_db_communicator.h"
#include "stores/install_db/ruv_sqlite_wrapper.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace operation_records {
namespace {

constexpr const char* kComponent = "OperationRecords";

std::string ValueAt(VORERaruz::XMLParser& parser, const char* query) {
  std::string value;
  if (!parser.stringValueForXQuery(query, value)) value.clear();
  return value;
}

// The number the query of one count gives; false when it fails.
bool Count(RUVSqliteWrapper& database, const std::string& sql,
           const std::vector<std::string>& parameters, long long& count) {
  std::vector<velna::stores::SqlRow> rows;
  if (!database.executeGeneralSQLQueryWithCallbackAndContext(sql, parameters, &rows) ||
      rows.empty() || rows[0].values.empty() || !rows[0].values[0]) {
    return false;
  }
  count = std::atoll(rows[0].values[0]->c_str());
  return true;
}

// Whether the install library has begun work on `sapCode` that it has not
// ended: a removal marked on one of the product's rows, or a stage it
// opened for the product. False in `readable` when the database cannot be
// read (it is opened read only).
bool UnfinishedWorkRecorded(const std::string& path, const std::string& sapCode,
                            bool& readable) {
  RUVSqliteWrapper database;
  long long marks = 0;
  long long stageTables = 0;
  long long stages = 0;
  readable =
      database.initWithDBPath(path.c_str(), 0) &&
      Count(database,
            "SELECT COUNT(*) FROM product_installation_meta_info WHERE SAPCode = ? AND Key = ?",
            {sapCode, kRemovalPendingKey}, marks) &&
      Count(database, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
            {kStageTable}, stageTables) &&
      (stageTables == 0 ||
       Count(database, std::string("SELECT COUNT(*) FROM ") + kStageTable + " WHERE SAPCode = ?",
             {sapCode}, stages));
  return readable && (marks > 0 || stages > 0);
}

}  // namespace

std::string StageTableSchema() {
  return std::string("CREATE TABLE IF NOT EXISTS ") + kStageTable +
         " ( SAPCode TEXT, Stage TEXT, Folder TEXT, constraint pk PRIMARY KEY (Stage) )";
}

std::string OperationOfRequest(const std::string& requestName) {
  if (requestName == "installNXProduct") return "install";
  if (requestName == "installNXUpdate") return "update";
  if (requestName == "uninstallNXProduct") return "uninstall";
  return "";
}

std::string DriverNodeXml(VORERaruz::XMLParser& request) {
  std::string text;
  void* node = request.getNodeForXQuery("/messageData/driverXMLData");
  if (node != nullptr) (void)request.getNodeXMLString(node, text);
  return text;
}

std::string OperationDriverXml(VORERaruz::XMLParser& request, const std::string& operation) {
  return (operation == "install" || operation == "update")
             ? ValueAt(request, "/messageData/driverXMLData")
             : DriverNodeXml(request);
}

Recorded RecordedOutcome(const std::string& operation, const std::string& messageData) {
  const bool removal = operation == "uninstall";
  if (!removal && operation != "install" && operation != "update") return Recorded::kUnknown;
  VORERaruz::XMLParser request;
  VORERaruz::XMLParser driver;
  if (!request.initWithXMLString(messageData) ||
      !driver.initWithXMLString(OperationDriverXml(request, operation))) {
    return Recorded::kUnknown;
  }
  std::string sapCode = ValueAt(driver, "/DriverInfo/ProductInfo/SAPCode");
  if (sapCode.empty()) sapCode = ValueAt(driver, "/DriverInfo/ProductInfo/SapCode");
  const std::string version = ValueAt(driver, "/DriverInfo/ProductInfo/CodexVersion");
  const std::string platform = ValueAt(driver, "/DriverInfo/ProductInfo/Platform");
  if (sapCode.empty() || version.empty() || platform.empty()) return Recorded::kUnknown;
  bool recorded = false;
  const std::string path = RUVWrapper::RUVDBCommunicator::DefaultDbPath();
  struct stat info {};
  if (!path.empty() && lstat(path.c_str(), &info) != 0 && errno == ENOENT) {
    // No database: nothing was ever recorded on this machine.
  } else {
    try {
      // Read only: a process that asks never makes or changes the
      // database. An install must be recorded with its folder in place; a
      // removal is done once the record is gone.
      NXRUVDBHelper database(0, false);
      recorded = database.getProductInstallStatus(sapCode, version, platform, removal) == 1;
      // A query that failed (a busy or damaged database) shows nothing.
      if (database.lastResult() != kRuvSuccess && database.lastResult() != kRuvNotFound) {
        VORERaruz::UtilLog(40, kComponent, "The install database cannot be read (error %u)",
                           database.lastResult());
        return Recorded::kUnknown;
      }
    } catch (const std::exception&) {
      VORERaruz::UtilLog(40, kComponent, "The install database cannot be read");
      return Recorded::kUnknown;
    }
    // The product's row says where the work stands only when the library
    // has no work of the product under way: a removal it marked has moved
    // the folder aside (the row may stay, or go at any moment), and a stage
    // it opened may be swapped in before its records are written.
    bool readable = false;
    if (UnfinishedWorkRecorded(path, sapCode, readable)) {
      VORERaruz::UtilLog(30, kComponent,
                         "The install database shows work on %s under way (a removal or a "
                         "stage); it cannot tell where the operation stands",
                         sapCode.c_str());
      return Recorded::kUnknown;
    }
    if (!readable) {
      VORERaruz::UtilLog(40, kComponent, "The install database cannot be read");
      return Recorded::kUnknown;
    }
  }
  VORERaruz::UtilLog(30, kComponent, "The install database shows %s %s %s", sapCode.c_str(),
                     version.c_str(), recorded ? "recorded" : "not recorded");
  return removal != recorded ? Recorded::kDone : Recorded::kAsBefore;
}

}  // namespace operation_records
