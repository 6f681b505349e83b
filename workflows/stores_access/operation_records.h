#pragma once

#include <string>

namespace VORERaruz {
class XMLParser;
}

// What the install database shows of a product operation of the elevated
// copy (an install, update or uninstall through the install-manager
// library). Both processes ask it about one request: the copy, to believe
// a finished report that came after a cancel; the user's side, to end a run
// whose copy did not answer with the code its records back.
namespace operation_records {

// What the install-manager library keeps in the install database of work
// it has begun and not ended: the meta key it puts on a product's row while
// it removes that product, and its own table of the stages it has opened
// (SAPCode, Stage, Folder; a database without the table holds none).
inline constexpr const char* kRemovalPendingKey = "NXIMRemovalPending";
inline constexpr const char* kStageTable = "nxim_stage_info";
// The statement that makes the stage table where it is missing: the one
// schema of kStageTable, for the library that writes it and for whoever
// reads it.
std::string StageTableSchema();

enum class Recorded {
  kDone,      // the product of the request is where the operation puts it
  kAsBefore,  // the operation left no trace in the records
  kUnknown,   // the request names no product, or the database cannot be read
};

// The operation of a request of the user's side: "install" for
// "installNXProduct", "update" for "installNXUpdate", "uninstall" for
// "uninstallNXProduct"; empty for every other request.
std::string OperationOfRequest(const std::string& requestName);

// The driverXMLData element of a request serialised as XML (its first
// child): the document that a removal or an update check sends.
std::string DriverNodeXml(VORERaruz::XMLParser& request);
// The driver XML of an operation's request: an install or update sends the
// driverXMLData text, a removal the element itself.
std::string OperationDriverXml(VORERaruz::XMLParser& request, const std::string& operation);

// What the install database shows of `operation` ("install", "update" or
// "uninstall") of the request whose messageData is `messageData`: an
// install or update is done when the product of its driver XML is recorded
// at the asked version with its folder in place, a removal when that version
// is no longer recorded. While the library has work of the product under
// way (a removal mark on one of its rows, a stage of it recorded) the
// records cannot tell: kUnknown. The database is read only, never made.
Recorded RecordedOutcome(const std::string& operation, const std::string& messageData);

}  // namespace operation_records
