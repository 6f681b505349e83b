/*
 * Fills the product list of a run from one source, which is the command line, a driver XML, a
 * suite XML or a package JSON, and answers questions about the list afterwards. Each reader sets
 * readFailed_ first and clears it just before returning true, so an early return or an exception
 * leaves the list marked as failed. The product readers append records through addProduct, which
 * also moves currentProduct to the new one. Counts and progress weights are then worked out from
 * those records, and the configuration path of modes 1 and 2 from currentProduct.
 */
#include "startup/products/esd_meta_data.h"

#include <set>
#include <stdexcept>

#include "foundation/cmdline/command_line_parser.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/config_xml.h"
#include "startup/config/json_helpers.h"
#include "startup/utils/esd_directories.h"

using VORERaruz::FileUtils;
using VORERaruz::XMLParser;

namespace {

constexpr const char* kComponent = "ESDProductData";
constexpr const char* kNoApplicationFolder =
    "Failed to get current application directory path.";

}  // namespace

// Parses the whole text first and then copies the members through a table that pairs a member name
// with its target field. Text that is not JSON therefore returns before a field is touched.
bool VOXRPackageInfo::initFromJson(const std::string& json) {
  Json::Value root;
  if (!ParseJson(StringUtils::NativeToUTF8(json), root)) return false;
  struct Field {
    const char* member;
    std::string* text;
  } fields[] = {
      {"packageName", &packageName},
      {"packageId", &packageId},
      {"orgName", &orgName},
      {"orgId", &orgId},
      {"expiryTimestamp", &expiryTimestamp},
      {"downloadUrl", &downloadUrl},
      {"headUrl", &headUrl},
      {"downloadFileSize", &downloadFileSize},
      {"downloadFileName", &downloadFileName},
      {"adminConsoleUrl", &adminConsoleUrl},
  };
  for (const Field& field : fields) {
    // An array or object member gives false and leaves the field alone.
    (void)valueToString(root, *field.text, field.member, 0);
  }
  // True says that the text was JSON, not that the members were there: a missing one just leaves
  // an empty text.
  return true;
}

const std::vector<std::string>& ESDMetaData::PresetLanguages() {
  // Built on the first call and then shared by reference; the constructor copies it, so a list can
  // change its own languages without touching the presets.
  static const std::vector<std::string> kLanguages = {
      "cs_CZ", "da_DK", "de_DE", "en_AE", "en_GB", "en_IL", "en_US", "es_ES", "es_MX",
      "fi_FI", "fr_CA", "fr_FR", "fr_MA", "hu_HU", "it_IT", "ja_JP", "ko_KR", "nb_NO",
      "nl_NL", "pl_PL", "pt_BR", "ru_RU", "sv_SE", "tr_TR", "uk_UA", "zh_CN", "zh_TW"};
  return kLanguages;
}

ESDMetaData::ESDMetaData(ConfigXml* configuration)
    : supportedLanguages(PresetLanguages()), config(configuration) {}

// The vector holds pointers, so currentProduct stays valid when the vector grows. The record joins
// the list before it is read, which means that a failed read still leaves it there as the current
// one.
ESDProductInfo& ESDMetaData::addProduct() {
  products_.push_back(std::make_unique<ESDProductInfo>(config));
  currentProduct = products_.back().get();
  return *currentProduct;
}

void ESDMetaData::takeLanguages(const std::vector<std::string>& locales) {
  // The set drops duplicates and sorts: "ja_JP", "en_US", "ja_JP" and "" become "", "en_US",
  // "ja_JP". No locales at all give an empty list, not the presets.
  const std::set<std::string> distinct(locales.begin(), locales.end());
  // A single "mul" keeps the languages as they stand, which are the presets unless something
  // replaced them earlier.
  if (distinct.count("mul") != 0) return;
  supportedLanguages.assign(distinct.begin(), distinct.end());
}

bool ESDMetaData::readFromCommandLine(const VORERaruz::CommandLineParser& commandLine) {
  readFailed_ = true;
  ESDProductInfo& product = addProduct();
  std::string flag;
  // The match is exact: "TRUE" or a missing argument leaves the flag at its earlier value, false
  // in a new list.
  if (commandLine.getValueForArgument("isNonQVProduct", flag) && flag == "true") {
    nonQVProduct_ = true;
  }
  if (!product.initFromCommandLine(commandLine)) return false;
  // Set after the record was read, so a record whose reading failed does not get the index 1.
  product.productIndex = 1;
  name = product.name;
  version = product.codexVersion;
  readFailed_ = false;
  return true;
}

// Reads the product record, checks that it names a product, and then parses the file a second time
// for the languages, which belong to the list and not to the record.
bool ESDMetaData::readFromDriverXml(const std::string& driverXmlPath) {
  readFailed_ = true;
  ESDProductInfo& product = addProduct();
  if (!product.initFromDriverXml(driverXmlPath)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to read driver xml at path %s",
                       driverXmlPath.c_str());
    return false;
  }
  if (product.sapCode.empty() ||
      (product.codexVersion.empty() && product.baseVersion.empty())) {
    // A description without its product (any other document, or
    // "<DriverInfo/>") must not pass for an install of nothing. The version
    // is the codex version, or the base version the catalog resolves.
    VORERaruz::UtilLog(50, kComponent,
                       "Driver xml at path %s names no product with its code and version",
                       driverXmlPath.c_str());
    return false;
  }
  product.productIndex = 1;
  name = product.name;
  version = product.codexVersion;
  // The two flags have opposite defaults: a missing property means false here, while RQM below
  // stays required unless the text is exactly "false".
  nonQVProduct_ = product.properties.getValue(ESDProductInfo::kIsNonQVProduct) == "true";
  rqmRequired_ = product.properties.getValue(ESDProductInfo::kIsRQMRequired) != "false";

  XMLParser parser;
  parser.setMaxDocumentSize(ESDProductInfo::kMaxDescriptionFileSize);
  if (!parser.initWithXMLPath(driverXmlPath)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to read driver xml at path %s",
                       driverXmlPath.c_str());
    return false;
  }
  int count = 0;
  void* list = parser.getNodeListForXQuery(
      "/DriverInfo/ProductInfo/SupportedLanguages/Language", &count);
  // A driver without Language nodes takes its languages from the product's Application.json. That
  // call can throw, so readFailed_ is cleared after it and stays set when the exception leaves
  // this method.
  if (list == nullptr || count == 0) {
    readSupportedLanguages(product);
    readFailed_ = false;
    return true;
  }
  std::vector<std::string> locales;
  for (int i = 0; i < count; ++i) {
    const auto attributes =
        parser.getAttrsMapOfNode(parser.getNodeAtIndexFromNodeList(list, i));
    const auto locale = attributes.find("locale");
    // A Language node without the attribute still counts as an entry, with an empty locale.
    locales.push_back(locale == attributes.end() ? std::string() : locale->second);
  }
  takeLanguages(locales);
  readFailed_ = false;
  return true;
}

// Failures differ here: an unknown installer folder throws, while an unreadable or malformed
// Application.json returns and keeps the current languages.
void ESDMetaData::readSupportedLanguages(ESDProductInfo& product) {
  std::string path;
  if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, path)) {
    VORERaruz::UtilLog(50, kComponent, "%s", kNoApplicationFolder);
    throw std::runtime_error(kNoApplicationFolder);
  }
  FileUtils::AppendPath(path, "products");
  // The payload folder may also be an absolute path; it is then used as it is and not placed below
  // "products".
  path = EsdDirectoryPath(path, product.esdDirectory);
  FileUtils::AppendPath(path, "Application.json");

  std::string content;
  if (!FileUtils::LoadContentOfFileAtPath(path, content)) {
    VORERaruz::UtilLog(40, kComponent,
                       "Failed to read application json at path %s for supported languages",
                       path.c_str());
    return;
  }
  Json::Value root;
  if (!ParseJson(content, root)) return;
  const Json::Value& languages = getValueAtPath(root, "SupportedLanguages.Language");
  std::vector<std::string> locales;
  // Readable JSON without this array leaves locales empty, and takeLanguages then empties the
  // list. Such a file thus ends with no languages, whereas a missing file keeps the presets.
  if (languages.isArray()) {
    for (const Json::Value& language : languages) {
      std::string locale;
      (void)valueToString(language, locale, "locale", 0);
      locales.push_back(locale);
    }
  }
  takeLanguages(locales);
}

// Reads the suite's own values first, then its languages, then one record per ProductInfo node,
// stopping at the first product that fails.
bool ESDMetaData::readFromSuiteXml(const std::string& suiteXmlPath) {
  readFailed_ = true;
  XMLParser parser;
  parser.setMaxDocumentSize(ESDProductInfo::kMaxDescriptionFileSize);
  if (!parser.initWithXMLPath(suiteXmlPath)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to read suite xml at path %s",
                       suiteXmlPath.c_str());
    return false;
  }
  std::string value;
  // Name and version are replaced when the query finds something and otherwise keep what they
  // held.
  if (parser.stringValueForXQuery("/SuiteInfo/SuiteName", value)) name = value;
  if (parser.stringValueForXQuery("/SuiteInfo/CodexVersion", value)) version = value;
  std::string flag;
  nonQVProduct_ =
      parser.stringValueForXQuery("/SuiteInfo/IsNonQVSuite", flag) && flag == "true";
  flag.clear();
  // Just the exact text "false" turns this off; "False" or a missing element leaves it required.
  rqmRequired_ =
      !(parser.stringValueForXQuery("/SuiteInfo/IsRQMRequired", flag) && flag == "false");
  readIconPaths(icons, parser, parser.getNodeForXQuery("/SuiteInfo/Icons"));

  // Unlike takeLanguages, this keeps file order, duplicates and empty locales and gives "mul" no
  // special meaning. The presets go even when the suite names no locale.
  supportedLanguages.clear();
  int localeCount = 0;
  void* locales =
      parser.getNodeListForXQuery("/SuiteInfo/SupportedLanguages/Locale", &localeCount);
  for (int i = 0; i < localeCount; ++i) {
    std::string locale;
    if (!parser.getNodeXMLString(parser.getNodeAtIndexFromNodeList(locales, i), locale)) {
      locale.clear();
    }
    supportedLanguages.push_back(locale);
  }

  // The suite file's folder is handed to the reader of each product along with its XML. The path
  // is made absolute before its last part is cut off.
  std::string suiteFolder;
  (void)FileUtils::getAbsoluteFilePath(suiteXmlPath, suiteFolder);
  FileUtils::GetParentDirectory(suiteFolder);

  int count = 0;
  void* list = parser.getNodeListForXQuery("/SuiteInfo/ProductInfos/ProductInfo", &count);
  for (int i = 0; i < count; ++i) {
    ESDProductInfo& product = addProduct();
    std::string xml;
    if (!parser.getXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), xml) ||
        !product.initFromProductInfoXml(xml, suiteFolder)) {
      VORERaruz::UtilLog(50, kComponent, "Failed to read product %d of suite xml", i + 1);
      // Products read before this one stay in the list with their indexes, and the failed one
      // stays last as currentProduct. Callers must go by the return value, not by the product
      // count.
      return false;
    }
    product.productIndex = i + 1;
  }
  readFailed_ = false;
  return true;
}

bool ESDMetaData::readVOXRPackageJson(const std::string& json) {
  readFailed_ = true;
  // The record is replaced before parsing, so after malformed JSON packageInfo is not null but
  // holds empty texts.
  packageInfo = std::make_unique<VOXRPackageInfo>();
  packageInfo->config = config;
  if (!packageInfo->initFromJson(json)) return false;
  name = packageInfo->packageName;
  // In this mode the list's version carries the package id.
  version = packageInfo->packageId;
  readFailed_ = false;
  return true;
}

// Picks the file by mode. Modes 1 and 2 use a shared folder named after the current product, modes
// 0 and 4 the installer's media folder, and mode 5 the application bundle.
std::string ESDMetaData::getUIConfigFilePath(int32_t mode) {
  std::string path;
  switch (mode) {
    case 1:
    case 2: {
      std::string base;
      if (!FileUtils::GetDirectoryPath(FileUtils::kSharedVelnaFolder, base)) {
        VORERaruz::UtilLog(40, kComponent, "Failed to get klb file path.");
        return std::string();
      }
      FileUtils::AppendPath(base, "Installer");
      FileUtils::AppendPath(base, "Icons");
      std::string sap, codex, platform;
      if (currentProduct != nullptr) {
        sap = currentProduct->sapCode;
        codex = currentProduct->codexVersion;
        platform = currentProduct->platform;
      }
      // The folder is named after values from the command line or a
      // product file: they must stay one plain name.
      if (!IsSafeFileNamePart(sap) || !IsSafeFileNamePart(codex) ||
          !IsSafeFileNamePart(platform)) {
        VORERaruz::UtilLog(50, kComponent, "Product names a configuration folder outside %s",
                           base.c_str());
        return std::string();
      }
      std::string full = base;
      FileUtils::AppendPath(full, sap + "_" + codex + "_" + platform);
      FileUtils::AppendPath(full, "config.xml");
      // The folder with the platform wins if its file exists, for example QRTZ_24.1_osx10-64.
      // Otherwise the path with QRTZ_24.1 is returned without a check, so the caller may get a
      // file that does not exist.
      if (FileUtils::PathExists(full)) return full;
      path = base;
      FileUtils::AppendPath(path, sap + "_" + codex);
      FileUtils::AppendPath(path, "config.xml");
      return path;
    }
    case 0:
    case 4:
      if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, path)) {
        VORERaruz::UtilLog(40, kComponent, "%s", kNoApplicationFolder);
        return std::string();
      }
      FileUtils::AppendPath(path, "resources");
      FileUtils::AppendPath(path, "config.xml");
      return path;
    case 5:
      if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, path)) {
        VORERaruz::UtilLog(50, kComponent, "%s", kNoApplicationFolder);
        // Mode 5 throws here, where the other modes report an unknown folder with an empty path.
        throw std::runtime_error(kNoApplicationFolder);
      }
      FileUtils::AppendPath(path, "Contents");
      FileUtils::AppendPath(path, "Resources");
      FileUtils::AppendPath(path, "Config.xml");
      return path;
    default:
      return std::string();
  }
}

void ESDMetaData::setHideProductLaunchForAll(const std::string& value) {
  for (auto& product : products_) product->hideProductLaunch = value;
}

int32_t ESDMetaData::getSelectedProductCount() const {
  int32_t count = 0;
  for (const auto& product : products_) {
    // isSelected is text and must be exactly "true"; "TRUE" does not count.
    if (product->isSelected == "true") ++count;
  }
  return count;
}

int32_t ESDMetaData::getCompletedProductCount() const {
  int32_t count = 0;
  for (const auto& product : products_) {
    if (product->completed) ++count;
  }
  return count;
}

int32_t ESDMetaData::getSkippedProductCount() const {
  int32_t count = 0;
  for (const auto& product : products_) {
    if (product->skipped) ++count;
  }
  return count;
}

// Works in two passes, because a share needs the total of the selected sizes first. Selected sizes
// of 300 and 100 add up to 400 and give 0.75 and 0.25; records that are not selected keep the
// weight they had.
void ESDMetaData::computeProductProgressWeights() {
  long long total = 0;
  int32_t selected = 0;
  for (const auto& product : products_) {
    if (product->isSelected != "true") continue;
    total += StringUtils::NativeStringToLong(product->installSize);
    ++selected;
  }
  for (auto& product : products_) {
    if (product->isSelected != "true") continue;
    // Sizes that add up to nothing (missing or zero) would divide by zero;
    // the products then share the progress equally.
    if (total <= 0) {
      // The division cannot meet zero: reaching this line takes a selected record, and the first
      // pass counted it.
      product->weight = 1.0f / static_cast<float>(selected);
    } else {
      product->weight =
          static_cast<float>(StringUtils::NativeStringToLong(product->installSize)) /
          static_cast<float>(total);
    }
  }
}
