/*
 * Fills a fresh product record from one of three sources: command-line arguments, a driver XML
 * file, or one ProductInfo element of a suite XML. The suite reader first takes the fields common
 * to all products, then branches on InstallerType to the NX or third-party reader. The
 * command-line, driver-file and NX routes end by storing a complete DriverInfo document under
 * kDriverXMLData; YOLQ and ThirdParty products get none. Because the read helpers leave a field
 * alone when its element is absent, the defaults of the record survive, and a reader that returns
 * false may already have changed some fields.
 */
#include "startup/products/esd_product_info.h"

#include <vector>

#include "foundation/cmdline/command_line_parser.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/config_xml.h"
#include "startup/utils/esd_directories.h"

using VORERaruz::FileUtils;
using VORERaruz::XMLParser;

namespace {

constexpr const char* kComponent = "ESDProductData";
// Both prefixes end in a slash so that an element name can be appended directly to form a query.
constexpr const char* kNXData = "/ProductInfo/InstallData/NXData/";
constexpr const char* kThirdPartyData = "/ProductInfo/InstallData/ThirdPartyData/";

// The string value of the query into `field`; a query that selects nothing
// leaves the field as it was.
void ReadString(XMLParser& parser, const std::string& query, std::string& field) {
  // The query writes to a local first, so a failed lookup cannot disturb the field. This is what
  // keeps a default such as isSelected = "true" when the element is absent.
  std::string value;
  if (parser.stringValueForXQuery(query, value)) field = value;
}

// The string value of the query, empty when it selects nothing.
std::string StringOrEmpty(XMLParser& parser, const std::string& query) {
  std::string value;
  // Cleared even though it starts empty, so that nothing the parser wrote before failing gets out.
  if (!parser.stringValueForXQuery(query, value)) value.clear();
  return value;
}

// The XML text of the first non-comment child of the selected element into
// `field`; a missing element leaves the field as it was.
void ReadFirstChildText(XMLParser& parser, const std::string& query, std::string& field) {
  // The content is taken as XML text, so entities stay escaped: a name written as "A &amp; B" is
  // kept in just that form.
  void* node = parser.getNodeForXQuery(query);
  if (node == nullptr) return;
  std::string value;
  if (parser.getNodeXMLString(node, value)) {
    field = value;
  } else {
    field.clear();  // an empty element
  }
}

// A failed lookup gives an empty string, so callers have no separate error case.
std::string MediaFolder() {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, folder)) folder.clear();
  return folder;
}

}  // namespace

// ".." is refused anywhere in the text, so "1..2" fails although it is no path step, while single
// dots as in "24.1.0" pass. Empty text passes too, which lets absent command-line arguments
// through.
bool IsSafeFileNamePart(const std::string& text) {
  return text.find('/') == std::string::npos && text.find('\\') == std::string::npos &&
         text.find('\0') == std::string::npos && text.find("..") == std::string::npos;
}

// The configuration may be null; readThirdPartyData then assumes the "PROD" environment.
ESDProductInfo::ESDProductInfo(ConfigXml* configuration) : config(configuration) {
  properties.setCaseInsensitive(true);
}

// Results of the argument lookups are ignored because a missing argument is not an error here: its
// field just keeps its value. Failure comes only from the name check or from building the
// document.
bool ESDProductInfo::initFromCommandLine(const VORERaruz::CommandLineParser& commandLine) {
  (void)commandLine.getValueForArgument("sapCode", sapCode);
  (void)commandLine.getValueForArgument("codexVersion", codexVersion);
  (void)commandLine.getValueForArgument("productName", name);
  (void)commandLine.getValueForArgument("productPlatform", platform);
  if (name.empty()) name = sapCode;
  VORERaruz::UtilLog(30, kComponent,
                     "SAP Code = %s, CodexVersion = %s, ProductName = %s, Platform = %s",
                     sapCode.c_str(), codexVersion.c_str(), name.c_str(), platform.c_str());

  // These three name the product's configuration folder later on; a value
  // that could leave that folder is refused here, before anything uses it.
  if (!IsSafeFileNamePart(sapCode) || !IsSafeFileNamePart(codexVersion) ||
      !IsSafeFileNamePart(platform)) {
    // The fields read above keep their refused values and no driver document is stored, so the
    // caller has to check the result before using the record. The product name is not part of the
    // check and may contain slashes.
    VORERaruz::UtilLog(50, kComponent,
                       "Refusing SAP code, codex version or platform that is not a plain name");
    return false;
  }

  XMLParser parser;
  if (!parser.initWithXMLString("<DriverInfo></DriverInfo>")) {
    VORERaruz::UtilLog(60, kComponent, "Failed to initialize xml string");
    return false;
  }
  void* root = nullptr;
  if (!parser.getRootNode(root) || root == nullptr) {
    VORERaruz::UtilLog(60, kComponent, "Failed to get root not of xml");
    return false;
  }
  void* productInfo = nullptr;
  // The first call sets productInfo, which the later ones use as parent, so the order and the
  // short-circuit matter. The tag is spelled SapCode here but SAPCode in the document readNXData
  // builds, and XML names are case-sensitive.
  if (!parser.addChildToNode("ProductInfo", "", root, productInfo) ||
      !parser.addChildToNode("SapCode", sapCode, productInfo) ||
      !parser.addChildToNode("Platform", platform, productInfo) ||
      !parser.addChildToNode("CodexVersion", codexVersion, productInfo)) {
    return false;
  }
  std::string xml;
  if (!parser.getXMLString(xml)) return false;
  properties.setValue(kDriverXMLData, xml);
  return true;
}

bool ESDProductInfo::initFromDriverXml(const std::string& driverXmlPath) {
  XMLParser parser;
  // The limit has to be in place before the load, since it is the load that it restricts.
  parser.setMaxDocumentSize(kMaxDescriptionFileSize);
  if (!parser.initWithXMLPath(driverXmlPath)) return false;

  ReadFirstChildText(parser, "/DriverInfo/ProductInfo/SAPCode", sapCode);
  // Presence decides, not content: an empty EsdDisplayName leaves the name empty instead of
  // falling back to Name.
  if (parser.getNodeForXQuery("/DriverInfo/ProductInfo/EsdDisplayName") != nullptr) {
    ReadFirstChildText(parser, "/DriverInfo/ProductInfo/EsdDisplayName", name);
  } else {
    ReadFirstChildText(parser, "/DriverInfo/ProductInfo/Name", name);
  }
  ReadFirstChildText(parser, "/DriverInfo/ProductInfo/CodexVersion", codexVersion);
  ReadString(parser, "/DriverInfo/ProductInfo/Platform", platform);
  ReadString(parser, "/DriverInfo/ProductInfo/EsdDirectory", esdDirectory);
  ReadString(parser, "/DriverInfo/ProductInfo/BaseVersion", baseVersion);
  // Unlike the fields above, these flags are written even when their element is absent, as empty
  // strings.
  properties.setValue(kIsNonQVProduct,
                      StringOrEmpty(parser, "/DriverInfo/ProductInfo/IsNonQVProduct"));
  properties.setValue(kIsRQMRequired,
                      StringOrEmpty(parser, "/DriverInfo/ProductInfo/IsRQMRequired"));

  std::string xml;
  if (!parser.getXMLString(xml)) return false;
  // Directories are resolved in the serialized document only, before it is stored. The
  // esdDirectory field keeps the text as written, for example "payload", while the document holds
  // the full path beside the driver file.
  resolveEsdDirectories(driverXmlPath, xml);
  properties.setValue(kDriverXMLData, xml);
  return true;
}

// The type is compared exactly, so "nx" is refused. The common fields have been read by then, and
// installerType keeps its initial kNX on refusal.
bool ESDProductInfo::initFromProductInfoXml(const std::string& productInfoXml,
                                            const std::string& suiteFolder) {
  XMLParser parser;
  if (!parser.initWithXMLString(productInfoXml)) return false;

  ReadString(parser, "/ProductInfo/Name", name);
  ReadString(parser, "/ProductInfo/IsSelected", isSelected);
  ReadString(parser, "/ProductInfo/HideProductLaunch", hideProductLaunch);
  readIconPaths(icons, parser, parser.getNodeForXQuery("/ProductInfo/Icons"));
  // Stored as XML including its own tag, not as plain text.
  if (void* conflicting = parser.getNodeForXQuery("/ProductInfo/ConflictingProcesses")) {
    if (!parser.getXMLStringOfNode(conflicting, conflictingProcesses)) {
      conflictingProcesses.clear();
    }
  }

  const std::string type = StringOrEmpty(parser, "/ProductInfo/InstallerType");
  if (type == "NX") {
    installerType = kNX;
    return readNXData(parser);
  }
  if (type == "YOLQ") {
    installerType = kYOLQ;
    return true;
  }
  if (type == "ThirdParty") {
    installerType = kThirdParty;
    readThirdPartyData(parser, suiteFolder);
    return true;
  }
  return false;
}

bool ESDProductInfo::readNXData(XMLParser& parser) {
  const std::string prefix = kNXData;
  ReadString(parser, prefix + "SAPCode", sapCode);
  ReadString(parser, prefix + "CodexVersion", codexVersion);
  ReadString(parser, prefix + "Platform", platform);
  ReadString(parser, prefix + "EsdDirectory", esdDirectory);
  ReadString(parser, prefix + "InstallSize", installSize);

  // The product's size covers its dependencies too.
  long long total = StringUtils::NativeStringToLong(installSize);
  std::vector<std::string> dependencySizes;
  (void)parser.stringValueListForXQuery(prefix + "Dependencies/Dependency/InstallSize",
                                        dependencySizes, nullptr);
  for (const std::string& size : dependencySizes) {
    total += StringUtils::NativeStringToLong(size);
  }
  // The sum replaces the product's own size: 100 with dependencies of 20 and 30 becomes "150".
  StringUtils::LongToNativeString(total, installSize);

  // The DriverInfo document for the installation side: the four fields, then
  // the suite element's Dependencies unchanged. The XML layer cannot move a
  // node between documents, so the dependencies go in as text, before the
  // closing tag of ProductInfo, and the result is parsed again below.
  XMLParser driver;
  void* root = nullptr;
  void* productInfo = nullptr;
  if (!driver.initWithXMLString("<DriverInfo></DriverInfo>") || !driver.getRootNode(root) ||
      !driver.addChildToNode("ProductInfo", "", root, productInfo) ||
      !driver.addChildToNode("SAPCode", sapCode, productInfo) ||
      !driver.addChildToNode("CodexVersion", codexVersion, productInfo) ||
      !driver.addChildToNode("Platform", platform, productInfo) ||
      !driver.addChildToNode("EsdDirectory", esdDirectory, productInfo)) {
    return false;
  }
  std::string xml;
  if (!driver.getXMLString(xml)) return false;
  if (void* dependencies = parser.getNodeForXQuery(prefix + "Dependencies")) {
    std::string dependenciesXml;
    // The last closing tag is the right place because the document built above has a single
    // ProductInfo. Dependencies thus becomes its last child. If its text cannot be obtained, the
    // document goes on without it.
    const size_t close = xml.rfind("</ProductInfo>");
    if (parser.getXMLStringOfNode(dependencies, dependenciesXml) &&
        close != std::string::npos) {
      xml.insert(close, dependenciesXml);
    }
  }

  // The document was built in memory, so a driver.xml path in the media folder serves as the base
  // against which relative folders are resolved.
  std::string mediaFolder = MediaFolder();
  std::string nominalDriver = mediaFolder;
  if (!FileUtils::AppendPath(nominalDriver, "driver.xml")) nominalDriver = "driver.xml";
  resolveEsdDirectories(nominalDriver, xml);
  properties.setValue(kDriverXMLData, xml);
  return true;
}

void ESDProductInfo::readThirdPartyData(XMLParser& parser, const std::string& suiteFolder) {
  const std::string environment = config != nullptr ? config->getEnvironment() : "PROD";
  const std::string prefix = kThirdPartyData;
  ReadString(parser, prefix + "CodexVersion", codexVersion);
  ReadString(parser, prefix + "Platform", platform);
  ReadString(parser, prefix + "EsdDirectory", esdDirectory);
  ReadString(parser, prefix + "InstallSize", installSize);
  // The comparison is exact. In other environments, such as "QE" or lower-case "prod", moreInfoUrl
  // is left as it was.
  if (environment == "PROD" || environment == "PRODUCTION") {
    ReadString(parser, prefix + "MoreInfoUrl/Prod/Language", moreInfoUrl);
  } else if (environment == "STG" || environment == "STAGE") {
    ReadString(parser, prefix + "MoreInfoUrl/Stage/Language", moreInfoUrl);
  }

  // A third-party product has its code derived from the name by dropping spaces and hyphens: "Font
  // Tool-Kit  Pro-" gives "FontToolKitPro". The name must therefore have been read before this
  // method runs.
  sapCode.clear();
  for (const char c : name) {
    if (c != ' ' && c != '-') sapCode += c;
  }
  properties.setValue(kDefaultInstallDir, StringOrEmpty(parser, prefix + "DefaultInstallDir"));

  // The payload folder is made absolute only in this branch; without an InstallCommand
  // esdDirectory stays as written.
  if (void* install = parser.getNodeForXQuery(prefix + "InstallCommand")) {
    std::string xml;
    if (parser.getXMLStringOfNode(install, xml)) (void)installCommand.initFromXml(xml);
    // A relative payload folder lies beside the suite file, whatever the
    // working folder of the process is.
    std::string folder = esdDirectory;
    if (!folder.empty() && folder.front() != '/') {
      folder =
          EsdDirectoryPath(suiteFolder.empty() ? MediaFolder() : suiteFolder, esdDirectory);
    }
    std::string absolute;
    if (FileUtils::getAbsoluteFilePath(folder, absolute)) esdDirectory = absolute;
    // The command path is taken relative to the resolved folder: "/s/products/thirdparty" and
    // "bin/install.sh" give "/s/products/thirdparty/bin/install.sh".
    std::string commandPath = esdDirectory;
    if (FileUtils::AppendPath(commandPath, installCommand.path)) {
      installCommand.path = commandPath;
    }
  }
  // The launch path is not joined to the payload folder, so "run/app" stays "run/app".
  if (void* launch = parser.getNodeForXQuery(prefix + "LaunchCommand")) {
    std::string xml;
    if (parser.getXMLStringOfNode(launch, xml)) (void)launchCommand.initFromXml(xml);
  }
}
