/*
 * Makes relative payload folders in driver XML absolute, anchored at the driver file's folder.
 * resolveEsdDirectories parses the text, treats the product's own element and then those of its
 * dependencies, and serialises the result. For each value NeedsResolution decides whether it
 * changes, and ReplaceElement swaps the element using the path from resolvePathBesideFile.
 * EsdDirectoryPath stands apart and joins a folder to a base its caller supplies.
 */
#include "startup/utils/esd_directories.h"

#include "foundation/files/file_utils.h"
#include "foundation/xml/xml_parser.h"

using VORERaruz::FileUtils;

std::string EsdDirectoryPath(const std::string& base, const std::string& esdDirectory) {
  // With base "/media", "/opt/p" comes back unchanged, while "p" is appended to the base.
  if (!esdDirectory.empty() && esdDirectory.front() == '/') return esdDirectory;
  std::string path = base;
  (void)FileUtils::AppendPath(path, esdDirectory);
  return path;
}

void resolvePathBesideFile(const std::string& filePath, std::string& relativePath) {
  std::string folder;
  (void)FileUtils::getAbsoluteFilePath(filePath, folder);
  // Drops the file's own name: for "/m/driver.xml" and "payload" the join starts from "/m" and
  // gives "/m/payload".
  FileUtils::GetParentDirectory(folder);
  FileUtils::AppendPath(folder, relativePath);
  FileUtils::ConvertPathToOSPath(folder);
  relativePath = folder;
}

namespace {

// An absolute folder stays as it is, whether or not it exists.
bool NeedsResolution(const std::string& value) {
  // An empty value is left alone, since joining it would name the driver's folder itself.
  return !value.empty() && value.front() != '/' && !FileUtils::PathExists(value);
}

// Replaces `element` (an EsdDirectory child of `parent` holding `value`) by a
// new element with the resolved path at the end of `parent`.
void ReplaceElement(VORERaruz::XMLParser& parser, void* element, void* parent,
                    std::string value, const std::string& driverXmlPath) {
  resolvePathBesideFile(driverXmlPath, value);
  void* replacement = nullptr;
  // The new element is created before the old one is deleted, so a failure here keeps the old one
  // in place.
  if (!parser.createNodeWithNameAndValue("EsdDirectory", value, replacement)) return;
  parser.deleteNode(element);
  parser.addChildToNode(replacement, parent);
}

}  // namespace

void resolveEsdDirectories(const std::string& driverXmlPath, std::string& driverXml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) return;

  void* productInfo = parser.getNodeForXQuery("/DriverInfo/ProductInfo");
  void* esdDirectory = parser.getNodeForXQuery("/DriverInfo/ProductInfo/EsdDirectory");
  std::string value;
  if (productInfo != nullptr && esdDirectory != nullptr &&
      parser.stringValueForXQuery("/DriverInfo/ProductInfo/EsdDirectory", value) &&
      NeedsResolution(value)) {
    ReplaceElement(parser, esdDirectory, productInfo, value, driverXmlPath);
  }

  int dependencyCount = 0;
  void* dependencies = parser.getNodeListForXQuery(
      "/DriverInfo/ProductInfo/Dependencies/Dependency", &dependencyCount);
  for (int i = 0; i < dependencyCount; ++i) {
    void* dependency = parser.getNodeAtIndexFromNodeList(dependencies, i);
    int childCount = 0;
    // The list is a snapshot: elements appended below are not visited again.
    void* children = parser.getChildrenNodeList(dependency, &childCount);
    for (int j = 0; j < childCount; ++j) {
      void* child = parser.getNodeAtIndexFromNodeList(children, j);
      std::string tag;
      if (child == nullptr || !parser.getNodeTag(child, tag) || tag != "EsdDirectory") continue;
      std::string childValue;
      if (!parser.getNodeValueAtIndexFromNodeList(children, j, childValue)) continue;
      if (NeedsResolution(childValue)) {
        ReplaceElement(parser, child, dependency, childValue, driverXmlPath);
      }
    }
  }

  std::string serialised;
  // When serialising fails, the caller keeps the text it passed in.
  if (parser.getXMLString(serialised)) driverXml = serialised;
}
