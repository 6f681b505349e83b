#include "workflows/stores_access/operation_records.h"

#include <sys/stat.h>

#include <cerrno>
#include <exception>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "stores/install_db/ruv_db_communicator.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace operation_records {
namespace {

constexpr const char* kComponent = "OperationRecords";

std::string ValueAt(VORERaruz::XMLParser& parser, const char* query) {
  std::string value;
  if (!parser.stringValueForXQuery(query, value)) value.clear();
  return value;
}

}  // namespace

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
  }
  VORERaruz::UtilLog(30, kComponent, "The install database shows %s %s %s", sapCode.c_str(),
                     version.c_str(), recorded ? "recorded" : "not recorded");
  return removal != recorded ? Recorded::kDone : Recorded::kAsBefore;
}

}  // namespace operation_records
