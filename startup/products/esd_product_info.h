#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "startup/config/nx_property.h"
#include "startup/products/third_party_command_info.h"
#include "startup/products/view_error_state.h"

class ConfigXml;

namespace VORERaruz {
class CommandLineParser;
}

// The installer's record of one product to install, update or uninstall,
// filled by exactly one reader on a fresh record: the command line, a driver
// XML file, or one ProductInfo element of the suite XML. Texts are UTF-8.
//
// Ownership: the product list (ESDMetaData) owns its records; a record owns
// its command records, property bag and error state, and keeps a non-owning
// pointer to the run's configuration.
//
// Threads: the readers run during start-up; afterwards the workflow thread
// changes the per-product state and the views read it. The record has no lock
// of its own.
class ESDProductInfo {
 public:
  enum InstallerType : int32_t { kNX = 0, kYOLQ = 1, kThirdParty = 2 };

  // Keys of `properties` (the bag lower-cases them).
  static constexpr const char* kDriverXMLData = "driverXMLData";
  static constexpr const char* kIsNonQVProduct = "isNonQVProduct";
  static constexpr const char* kIsRQMRequired = "isRQMRequired";
  static constexpr const char* kDefaultInstallDir = "DefaultInstallDir";

  explicit ESDProductInfo(ConfigXml* config);
  ~ESDProductInfo() = default;
  ESDProductInfo(const ESDProductInfo&) = delete;
  ESDProductInfo& operator=(const ESDProductInfo&) = delete;

  // Uninstall and update modes: "sapCode", "codexVersion", "productName" and
  // "productPlatform" of the command line, and a DriverInfo document holding
  // SapCode, Platform and CodexVersion. The name defaults to the SAP code.
  // False when the SAP code, codex version or platform could not safely be
  // part of a file name (holds "/", "\" or "..") or the document cannot be
  // built.
  bool initFromCommandLine(const VORERaruz::CommandLineParser& commandLine);

  // The largest driver or suite description file that is read.
  static constexpr size_t kMaxDescriptionFileSize = 4 * 1024 * 1024;

  // ESD install and VAD modes: reads the DriverInfo file. False when the file
  // cannot be read or parsed, or is larger than kMaxDescriptionFileSize.
  bool initFromDriverXml(const std::string& driverXmlPath);

  // Suite mode: one ProductInfo element of the suite XML. `suiteFolder` is
  // the folder of the suite file, against which a ThirdParty product's
  // relative EsdDirectory is resolved (empty: the folder that holds the
  // installer application). False for text that does not parse or an
  // InstallerType other than "NX", "YOLQ" and "ThirdParty".
  bool initFromProductInfoXml(const std::string& productInfoXml,
                              const std::string& suiteFolder = std::string());

  int32_t productIndex = -1;
  bool completed = false;
  bool skipped = false;
  int32_t progress = 0;  // 0 to 100, kept by the workflows
  std::string sapCode;
  std::string codexVersion;
  std::string baseVersion;
  std::string platform;
  std::string name;
  std::string esdDirectory;
  std::string installSize;
  std::string moreInfoUrl;
  std::string isSelected = "true";
  std::string hideProductLaunch = "false";
  std::string conflictingProcesses;
  float weight = 1.0f;
  int32_t installerType = kNX;
  std::map<std::string, std::string> icons;
  ThirdPartyCommandInfo installCommand;
  ThirdPartyCommandInfo launchCommand;
  ViewErrorState errorState;
  ConfigXml* config = nullptr;
  NXProperty properties;

 private:
  bool readNXData(VORERaruz::XMLParser& parser);
  void readThirdPartyData(VORERaruz::XMLParser& parser, const std::string& suiteFolder);
};

// True when `text` may be used as (part of) one file-name component: no "/",
// no "\", no NUL and no "..".
bool IsSafeFileNamePart(const std::string& text);
