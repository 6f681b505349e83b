/*
 * Turns an asset's XML description into resolved URLs, checked numbers and a map of actions, then
 * runs those actions in the order of their numbers. A description has to be initialized before its
 * actions can run, and the CDN folder and host rules have to be set before that, because the URLs
 * are built from them during parsing. Parsing and running share the action map and a cursor into
 * it, which lets a run stop partway and resume on a later call.
 */
#include "package_manager/assets/asset_base.h"

#include <optional>

#include "foundation/xml/xml_parser.h"
#include "package_manager/assets/internal/description_values.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

constexpr char kComponent[] = "Asset";

// The text of the first node `query` selects. An empty element counts as
// missing: joined to the CDN folder it would name the folder itself.
bool ReadURL(VORERaruz::XMLParser& parser, const char* query, std::string& out) {
  std::string text;
  if (!parser.stringValueForXQuery(query, text) || text.empty()) return false;
  out = text;
  return true;
}

}  // namespace

// The cursor can start from the map's end because the header declares actions_ before cursor_, so
// the map is already constructed.
AssetBase::AssetBase(AssetType type) : cursor_(actions_.end()), assetType_(type) {}

AssetBase::~AssetBase() = default;

bool AssetBase::initialize(const std::string& assetXml) {
  // Clearing the map destroys the old actions, so a cursor left on one would dangle; it moves to
  // the end at once.
  actions_.clear();
  cursor_ = actions_.end();
  iterationStarted_ = false;

  VORERaruz::XMLParser parser;
  parser.setMaxDocumentSize(internal::kMaxDescriptionXmlBytes);
  if (!parser.initWithXMLString(assetXml)) {
    PdmLog(50, kComponent, "Could not initialize the asset xml.");
    return false;
  }

  std::string text;
  if (ReadURL(parser, "//asset/validation_data_rel_url", text)) {
    validationDataPath_ = cdnPath_ + text;
  } else if (ReadURL(parser, "//asset/validation_data", text)) {
    validationDataPath_ = text;
  } else {
    PdmLog(50, kComponent,
           "Neither relative nor absolute Validation data not found for asset.");
    return false;
  }

  if (ReadURL(parser, "//asset/asset_rel_path", text)) {
    assetPath_ = cdnPath_ + text;
  } else if (ReadURL(parser, "//asset/asset_path", text)) {
    // Only this absolute URL goes through the host rules; the validation URL above is kept as
    // written.
    assetPath_ = ApplySecureHostRules(text, hostRules_);
  } else {
    PdmLog(50, kComponent, "Neither relative nor absolute Asset path not found for asset.");
    return false;
  }

  if (!parser.stringValueForXQuery("//asset/sequence_no", text)) {
    PdmLog(50, kComponent, "Sequence number is not found or is invalid");
    return false;
  }
  // Trailing text is tolerated, so " 42x" reads as 42, while "one" gives no value and is refused
  // like 0.
  std::optional<int32_t> sequence = internal::ParseLeadingInt32(text);
  if (!sequence || *sequence == 0) {
    PdmLog(50, kComponent, "Sequence number (%s) is invalid", text.c_str());
    return false;
  }
  sequenceNumber_ = *sequence;

  if (!parser.stringValueForXQuery("//asset/asset_size", text)) {
    PdmLog(50, kComponent, "Asset size not specified for asset");
    return false;
  }
  // A negative size is as meaningless as 0.
  std::optional<int64_t> size = internal::ParseLeadingInteger(text);
  if (!size || *size <= 0) {
    PdmLog(50, kComponent, "Specified asset size (%s) is invalid", text.c_str());
    return false;
  }
  assetSize_ = *size;

  int count = 0;
  void* list = parser.getNodeListForXQuery("//asset/actions/action", &count);
  for (int i = 0; i < count; ++i) {
    std::string actionXml;
    std::unique_ptr<ActionBase> action;
    if (parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), actionXml)) {
      action = actionFactory_.create(actionXml);
    }
    if (!action) {
      PdmLog(50, kComponent, "Actions specified for asset are invalid");
      actions_.clear();
      return false;
    }
    // A later action with the same number takes the place of the earlier.
    uint32_t key = static_cast<uint32_t>(action->getSequenceNumber());
    actions_[key] = std::move(action);
  }
  cursor_ = actions_.end();
  return true;
}

void AssetBase::setAssetRequiredPaths(const std::string& localPath,
                                      const std::string& operationLocation) {
  assetLocalPath_ = localPath;
  operationLocation_ = operationLocation;
}

int AssetBase::executeActions(ActionType& lastType, long& exitCode) {
  // The cursor survives between calls: an action that answers "run again"
  // is where the next call begins; after a failure the run starts over.
  if (!iterationStarted_) {
    cursor_ = actions_.begin();
    iterationStarted_ = true;
  }
  while (cursor_ != actions_.end()) {
    ActionBase& action = *cursor_->second;
    int result = action.execute(this);
    lastType = action.getActionType();
    // Returning before the cursor advances is what makes the next call repeat this action;
    // exitCode stays untouched.
    if (result == kActionRunAgain) return kActionRunAgain;
    if (result == kActionFailed) {
      exitCode = action.getExitCode();
      iterationStarted_ = false;
      return kActionFailed;
    }
    // Results other than the three named ones also move on, but leave exitCode as it was.
    if (result == kActionSucceeded) exitCode = action.getExitCode();
    ++cursor_;
  }
  return kActionSucceeded;
}

}  // namespace velna::PackageDownloadManager
