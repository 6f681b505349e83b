/*
 * Reads an action's sequence number and its key/value data out of the XML. The number comes first
 * and is the only part besides the XML itself that can fail the call, so a refused document leaves
 * the earlier number and pairs untouched. After that point the data is replaced as a whole.
 */
#include "package_manager/actions/action_base.h"

#include <optional>

#include "foundation/xml/xml_parser.h"
#include "package_manager/assets/internal/description_values.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

constexpr char kComponent[] = "Action";

}  // namespace

bool ActionBase::initialize(const std::string& actionXml) {
  VORERaruz::XMLParser parser;
  parser.setMaxDocumentSize(internal::kMaxDescriptionXmlBytes);
  if (!parser.initWithXMLString(actionXml)) {
    PdmLog(50, kComponent, "Could not initialize the action xml");
    return false;
  }
  std::string text;
  if (!parser.stringValueForXQuery("//action/sequence_no", text)) {
    PdmLog(50, kComponent, "Sequence number could not be determined for action");
    return false;
  }
  // A number outside 32 bits is as unusable as 0.
  std::optional<int32_t> number = internal::ParseLeadingInt32(text);
  if (!number || *number == 0) {
    PdmLog(50, kComponent, "Invalid sequence number specified for action");
    return false;
  }
  sequenceNumber_ = *number;

  // emplace on a multimap only adds, so without this a second initialize would mix old pairs with
  // new ones.
  actionData_.clear();
  int count = 0;
  void* list = parser.getNodeListForXQuery("//action/action_data/data", &count);
  for (int i = 0; i < count; ++i) {
    std::map<std::string, std::string> fields =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(list, i));
    // A data entry without a key is dropped, one without a value is kept with an empty string.
    auto key = fields.find("key");
    if (key == fields.end()) continue;
    auto value = fields.find("value");
    actionData_.emplace(key->second, value == fields.end() ? std::string() : value->second);
  }
  return true;
}

}  // namespace velna::PackageDownloadManager
