/*
 * Turns an action XML into an initialised ExtractAction or null. The XML is parsed twice: here for
 * the name, which decides whether an object is made at all, and again in the action's own
 * initialize for the number and the data.
 */
#include "package_manager/actions/action_factory.h"

#include "foundation/xml/xml_parser.h"
#include "package_manager/actions/extract_action.h"
#include "package_manager/assets/internal/description_values.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {

std::unique_ptr<ActionBase> ActionFactory::create(const std::string& actionXml) {
  VORERaruz::XMLParser parser;
  parser.setMaxDocumentSize(internal::kMaxDescriptionXmlBytes);
  if (!parser.initWithXMLString(actionXml)) return nullptr;
  std::string name;
  if (!parser.stringValueForXQuery("//action/name", name)) return nullptr;
  // "//action/type" is part of the format but decides nothing.
  if (name != "extract") {
    PdmLog(50, "", "The action name %s does not correspond to any action type", name.c_str());
    return nullptr;
  }
  std::unique_ptr<ActionBase> action = std::make_unique<ExtractAction>();
  // The action has already logged its own reason; on return the unique_ptr frees the unusable
  // object.
  if (!action->initialize(actionXml)) {
    PdmLog(50, "", "The action initialization failed");
    return nullptr;
  }
  return action;
}

}  // namespace velna::PackageDownloadManager
