/*
 * Reads command details and icon paths for ThirdParty products from XML. The command reader parses
 * its own text and uses queries; the icon reader walks nodes of a parser that the caller has
 * already loaded.
 */
#include "startup/products/third_party_command_info.h"

#include "foundation/files/file_utils.h"
#include "foundation/xml/xml_parser.h"

bool ThirdPartyCommandInfo::initFromXml(const std::string& xml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(xml)) return false;
  void* root = nullptr;
  std::string rootName;
  if (!parser.getRootNode(root) || root == nullptr || !parser.getNodeTag(root, rootName)) {
    return false;
  }
  // Built from the root's actual name, so any root is accepted: a root named Install gives
  // "/Install/Path".
  const std::string prefix = "/" + rootName + "/";
  std::string value;
  // A failed query leaves an empty value, which the check after the conversion turns into a
  // refusal.
  if (!parser.stringValueForXQuery(prefix + "Path", value)) value.clear();
  VORERaruz::FileUtils::ConvertPathToOSPath(value);
  path = value;
  // The queries below don't affect the result, so a command without arguments or exit codes still
  // succeeds.
  if (path.empty()) return false;
  (void)parser.stringValueListForXQuery(prefix + "Arguments/Argument", arguments, nullptr);
  (void)parser.stringValueListForXQuery(prefix + "SuccessExitCodes/ExitCode", successExitCodes,
                                        nullptr);
  return true;
}

void readIconPaths(std::map<std::string, std::string>& icons, VORERaruz::XMLParser& parser,
                   void* iconsElement) {
  if (iconsElement == nullptr) return;
  int count = 0;
  void* children = parser.getChildrenNodeList(iconsElement, &count);
  for (int i = 0; i < count; ++i) {
    void* child = parser.getNodeAtIndexFromNodeList(children, i);
    std::string name;
    // Text between the elements has no name and is skipped.
    if (child == nullptr || !parser.getNodeTag(child, name)) continue;
    const std::map<std::string, std::string> fields = parser.getMapFromNode(child);
    const auto found = fields.find("path");
    std::string path = found == fields.end() ? std::string() : found->second;
    VORERaruz::FileUtils::ConvertPathToOSPath(path);
    icons[name] = path;
  }
}
