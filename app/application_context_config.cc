// Loading the run's configuration and product list by mode.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <map>

#include "app/application_context.h"
#include "app/config/d3adizar_key.h"
#include "foundation/codesign/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/regular_file.h"
#include "foundation/strings/localization_utils.h"
#include "foundation/xml/xml_parser.h"
#include "startup/config/config_xml.h"
#include "startup/platform/startup_platform.h"
#include "startup/products/esd_meta_data.h"
#include "startup/products/esd_product_info.h"

namespace {

// Fills config_ and metaData_ for a user-mode run, from the command line, the product descriptions
// and a signed properties file. run() calls the loaders in a fixed order: readConfiguration comes
// first, because the later steps ask metaData_ for the UI configuration path and the supported
// languages. A failure there throws and ends the run, while readESDConfigFile and loadD3Adizar
// treat their files as optional and return, leaving the values as they stand. setAppLocale comes
// last and picks the interface locale and, when none has been chosen yet, the install language.
constexpr const char* kComponent = "ApplicationContext";
// Entries are compared whole, so each needs the underscore form and no spaces around the commas.
constexpr const char* kSupportedLocales =
    "cs_CZ,da_DK,de_DE,en_US,es_ES,es_MX,fi_FI,fr_CA,fr_FR,it_IT,ja_JP,ko_KR,nb_NO,nl_NL,pl_PL,"
    "pt_BR,ru_RU,sv_SE,tr_TR,zh_CN,zh_TW";
// The signed configuration file is small; anything larger is refused before
// it is read. Files from 1 MiB on are signed over their sampled content, so
// the bound lies well above that rule's threshold.
constexpr size_t kMaxD3AdizarSize = 8 * 1024 * 1024;
// Folder of the product family under the system utilities folder.
constexpr int kProductFamilyFolder = 35;

using VORERaruz::FileUtils;

// A macro, so that the compiler still checks the arguments against logMessage's printf format.
#define LOG(level, ...) ApplicationContext::logMessage(level, "", kComponent, "", "", __VA_ARGS__)

// Works on its own copy of `base`, so the caller's folder stays as it was. A failed append goes
// unreported; callers that open the result test it with PathExists first.
std::string Join(std::string base, std::initializer_list<const char*> components) {
  for (const char* component : components) (void)FileUtils::AppendPath(base, component);
  return base;
}

// Drops the parser's found-or-not answer. Where absence matters, as for skipUpdateInfo, ask the
// parser directly.
std::string Argument(const VORERaruz::CommandLineParser& parser, const std::string& key) {
  std::string value;
  (void)parser.getValueForArgument(key, value);
  return value;
}

// "en_US.UTF-8" and "en_US@euro" are en_US; "C" and "POSIX" mean en_US.
std::string NormalisedLocale(std::string locale) {
  // Cuts at whichever mark comes first, so the order of encoding and modifier does not matter.
  // "de-DE.UTF-8" becomes "de-DE" here and "de_DE" after the loop.
  size_t cut = locale.find_first_of(".@");
  if (cut != std::string::npos) locale.resize(cut);
  for (char& c : locale) {
    if (c == '-') c = '_';
  }
  // Tested after the cut, so "C.UTF-8" counts as "C" too. An empty locale stays empty, and
  // IsSupportedLocale then rejects it.
  if (locale == "C" || locale == "POSIX") return "en_US";
  return locale;
}

// True only for an exact entry: "en" does not match "en_US", because the comparison covers
// everything between two commas.
bool IsSupportedLocale(const std::string& locale) {
  std::string list = kSupportedLocales;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    // The last entry has no comma after it. Its end becomes the list's size, and the next start,
    // one past that, ends the loop.
    if (end == std::string::npos) end = list.size();
    if (list.compare(start, end - start, locale) == 0 && !locale.empty()) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The exceptions carry no text: the reason is in the log line before the throw, and run() shows
// its general alert and rethrows.
void ApplicationContext::readConfiguration() {
  std::string folder;
  // Called only by the modes that read from the media folder, so the other modes do not fail when
  // that folder cannot be found.
  auto mediaFolder = [&folder]() {
    if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, folder)) {
      LOG(50, "Failed to get current application directory path.");
      throw std::exception();
    }
  };
  switch (mode_) {
    case kModeProductInstall: {
      LOG(30, "Reading configuration from driver XML for ESD mode installation");
      mediaFolder();
      std::string path = NXBSUtilsMac::findDriverXml(folder);
      if (path.empty()) {
        // Built for the log line alone: it names the place where a driver XML was expected.
        path = Join(folder, {"products", "driver.xml"});
        LOG(40, "Driver XML does not exist at: '%s'", path.c_str());
        throw std::exception();
      }
      if (!metaData_->readFromDriverXml(path)) {
        LOG(50, "Failed to read the driver XML at: '%s'", path.c_str());
        throw std::exception();
      }
      LOG(30, "Install configuration read from driver xml at path: '%s'", path.c_str());
      break;
    }
    case kModeUninstall:
    case kModeUpdate: {
      LOG(30, mode_ == kModeUninstall
                  ? "Reading configuration from command line for ESD mode uninstallation"
                  : "Reading configuration from command line for ESD update mode");
      if (!metaData_->readFromCommandLine(commandLineParser_)) {
        LOG(50, "Failed to initialize with command line arguments.");
        throw std::exception();
      }
      if (mode_ == kModeUninstall) {
        config_->setValue("deleteUserPreferences",
                          Argument(commandLineParser_, "deleteUserPreferences"));
        LOG(30, "Uninstall configuration read from command line.");
      } else {
        std::string skip;
        // Set only when the argument was given, unlike deleteUserPreferences above, which is set
        // in either case.
        if (commandLineParser_.getValueForArgument("skipUpdateInfo", skip)) {
          config_->setValue("skipUpdateInfo", skip);
        }
        LOG(30, "Update configuration read from command line.");
      }
      break;
    }
    case kModeSuiteInstall: {
      LOG(30, "Reading configuration from driver XML for ESD mode installation");
      mediaFolder();
      std::string path = Join(folder, {"products", "SuiteInfo.xml"});
      if (!FileUtils::PathExists(path)) {
        LOG(40, "Suite XML does not exist at: '%s'", path.c_str());
        throw std::exception();
      }
      if (!metaData_->readFromSuiteXml(path)) {
        LOG(50, "Failed to read the suite XML at: '%s'", path.c_str());
        throw std::exception();
      }
      LOG(30, "Install configuration read from suite xml at path: '%s'", path.c_str());
      break;
    }
    case kModeVADInstall: {
      std::string bundle;
      if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, bundle)) {
        LOG(50, "Failed to get current application directory path.");
        throw std::exception();
      }
      // The capital D counts on a case-sensitive file system; product install names its file
      // "driver.xml".
      std::string path = Join(bundle, {"Contents", "Resources", "Driver.xml"});
      if (!FileUtils::PathExists(path)) {
        LOG(40, "VAD Driver XML does not exist at: '%s'", path.c_str());
        throw std::exception();
      }
      if (!metaData_->readFromDriverXml(path)) {
        LOG(50, "Failed to read the driver XML at: '%s'", path.c_str());
        throw std::exception();
      }
      LOG(30, "VAD Install configuration read from driver xml at path: '%s'", path.c_str());
      break;
    }
    case kModePackageDownload:
      // This mode opens no file: embeddedPackageData_ must be filled before run() gets here.
      if (!metaData_->readVOXRPackageJson(embeddedPackageData_)) {
        LOG(50, "Failed to read the package description.");
        throw std::exception();
      }
      LOG(30, "VOXR package download configuration read from embedded JSON : '%s'",
          embeddedPackageData_.c_str());
      break;
    // Helper mode would land here as well, but run() returns before loading any configuration for
    // it.
    default:
      throw std::exception();
  }
  // Checked once for all modes, after the product list is filled and before the proxy values are
  // stored.
  if (!metaData_->runSanityCheck(mode_)) {
    LOG(50, "Sanity failed on configuration files.");
    throw std::exception();
  }
  config_->setValue("proxyUserName", Argument(commandLineParser_, "proxyUserName"));
  config_->setValue("proxyPassword", Argument(commandLineParser_, "proxyPassword"));
}

void ApplicationContext::readESDConfigFile() {
  std::string path = metaData_->getUIConfigFilePath(mode_);
  if (path.empty() || !FileUtils::PathExists(path)) return;
  std::string content;
  if (!FileUtils::LoadContentOfFileAtPath(path, content)) {
    LOG(40, "Failed to load file content at: '%s'", path.c_str());
    return;
  }
  // A failed load does not return: hideProductLaunch is still looked up below, and an empty value
  // leaves the products' own settings alone.
  if (!config_->loadESDConfig(content)) {
    LOG(40, "Failed to initialize with config xml at: '%s'", path.c_str());
  }
  std::string hide = config_->getValue("hideProductLaunch");
  if (!hide.empty()) metaData_->setHideProductLaunchForAll(hide);
}

// Nothing reaches config_ until the size and the signature have both matched, so a rejected file
// leaves no partial settings.
void ApplicationContext::loadD3Adizar() {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(kProductFamilyFolder, folder)) return;
  std::string xmlPath = Join(folder, {"D3Adizar.xml"});
  std::string sigPath = Join(folder, {"D3Adizar.sig"});
  if (!FileUtils::PathExists(xmlPath) || !FileUtils::PathExists(sigPath)) return;

  VORERaruz::XMLParser signature;
  if (!signature.initWithXMLPath(sigPath)) {
    LOG(40, "Could not initialize D3Adizar sig file as XML data");
    return;
  }
  std::string sizeText;
  std::string checksum;
  (void)signature.stringValueForXQuery("/Signature/FileSize", sizeText);
  (void)signature.stringValueForXQuery("/Signature/CheckSum", checksum);

  // The file is read once: the bytes that pass the check are the bytes that
  // are parsed, so it cannot be swapped in between.
  std::string content;
  if (!velna::ReadRegularFile(xmlPath, kMaxD3AdizarSize, content, velna::kRegularFileNoFollow)) {
    // A failed read is logged in the same form as a failed check, with its own status code.
    LOG(40, "Signature validation failed for D3Adizar file! OCE Return status : %lu",
        static_cast<unsigned long>(VORERaruz::CryptUtils::kFileUnreadable));
    return;
  }
  const D3AdizarKey& key = BuiltInD3AdizarKey();
  // Base 0 also accepts hexadecimal: "0x400" is 1024, but "010" is octal 8. Missing or unreadable
  // text gives 0, which matches no file with content.
  uint64_t expectedSize = std::strtoull(sizeText.c_str(), nullptr, 0);
  // Stays in place when the sizes differ, so that case skips the signature work and is reported by
  // the shared branch below.
  int status = VORERaruz::CryptUtils::kSizeMismatch;
  if (expectedSize == content.size()) {
    VORERaruz::CryptUtils::CryptData request;
    // MD5 of the file's sampled content, as the signer hashes it (the whole
    // file below 1 MiB), taken from the bytes read above.
    request.hashType = 1;
    request.data = VORERaruz::CryptUtils::SampledContent(content);
    // The length of the sampled content, not of the file: the two can differ for larger files.
    request.dataSize = request.data.size();
    // The request points into `key` and does not own these bytes, so the key must outlive the
    // CheckSignature call.
    request.modulus = key.modulus.data();
    request.modulusLength = static_cast<uint32_t>(key.modulus.size());
    request.exponent = key.exponent.data();
    request.exponentLength = static_cast<uint32_t>(key.exponent.size());
    request.signature = checksum;
    status = VORERaruz::CryptUtils::CheckSignature(request);
  }
  if (status != VORERaruz::CryptUtils::kSignatureValid) {
    LOG(40, "Signature validation failed for D3Adizar file! OCE Return status : %lu",
        static_cast<unsigned long>(status));
    return;
  }
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(content)) {
    LOG(40, "Could not initialize D3Adizar xml");
    return;
  }
  int count = 0;
  void* list = parser.getNodeListForXQuery(
      "/D3Adizar/config/namespace[@name='vad.bootstrapper']/property", &count);
  if (list == nullptr || count <= 0) {
    LOG(40, "No vad property node found in D3Adizar xml");
    return;
  }
  for (int i = 0; i < count; ++i) {
    void* node = parser.getNodeAtIndexFromNodeList(list, i);
    // A node that cannot be fetched is skipped, and the remaining properties are still stored.
    if (node == nullptr) continue;
    std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(node);
    std::string value;
    (void)parser.getNodeXMLString(node, value);
    config_->setValue(attributes.contains("name") ? attributes["name"] : "", value);
  }
}

void ApplicationContext::setAppLocale() {
  std::string osLocale;
  (void)VORERaruz::LocalizationUtils::GetOSLocale(osLocale);
  std::string candidate = NormalisedLocale(osLocale);
  config_->setAppLocale(IsSupportedLocale(candidate) ? candidate : "en_US");
  // A language given as installLanguage was stored by initialize and wins over this default.
  if (config_->getProductInstallLanguage().empty()) {
    config_->setProductInstallLanguage(chooseDefaultInstallLanguage());
  }
}

// Prefers the system's locale, then en_US, then the first language listed. With fr_FR and de_DE on
// offer and a ja_JP system, the result is fr_FR. The system's locale is matched against the
// products' languages, not kSupportedLocales, so the install language can be one the interface
// lacks.
std::string ApplicationContext::chooseDefaultInstallLanguage() {
  std::string osLocale;
  (void)VORERaruz::LocalizationUtils::GetOSLocale(osLocale);
  osLocale = NormalisedLocale(osLocale);
  const std::vector<std::string>& languages = metaData_->supportedLanguages;
  for (const std::string& language : languages) {
    if (language == osLocale) return osLocale;
  }
  // A second pass, because en_US may stand before the system's locale in the list and must not win
  // over it.
  for (const std::string& language : languages) {
    if (language == "en_US") return "en_US";
  }
  // front() on an empty vector is undefined, hence the test.
  return languages.empty() ? "en_US" : languages.front();
}
