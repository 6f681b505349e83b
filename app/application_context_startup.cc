// Mode selection, the start-up checks and the relaunch from a temporary copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <vector>

#include "app/application_context.h"
#include "startup/platform/startup_platform.h"
#include "foundation/codesign/code_signature.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/system/os_utils.h"
#include "foundation/system/process_utils.h"
#include "foundation/system/termination_signals.h"
#include "startup/config/config_xml.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/helper/nxim_library.h"
#include "workflows/stores_access/nx_ruv_db_helper.h"

namespace {

constexpr const char* kComponent = "ApplicationContext";
// The private folders of the relaunched copies: "VelnaInstaller-XXXXXX".
constexpr const char* kTempCopyPrefix = "VelnaInstaller-";
using VORERaruz::FileUtils;

#define LOG(level, ...) ApplicationContext::logMessage(level, "", kComponent, "", "", __VA_ARGS__)

std::string Argument(const VORERaruz::CommandLineParser& parser, const std::string& key) {
  std::string value;
  (void)parser.getValueForArgument(key, value);
  return value;
}

bool MediaFolder(std::string& folder) {
  if (FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, folder)) return true;
  LOG(50, "Failed to get current application directory path.");
  return false;
}

std::string Join(std::string base, std::initializer_list<const char*> components) {
  for (const char* component : components) (void)FileUtils::AppendPath(base, component);
  return base;
}

// Writes `text` to a new file (never an existing one, never through a link),
// readable by its owner only.
bool WritePrivateFile(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = (close(fd) == 0) && ok;
  if (!ok) unlink(path.c_str());
  return ok;
}

bool ReadPrivateFile(const std::string& path, std::string& text) {
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
            (info.st_mode & 077) == 0 && info.st_size < 65536;
  if (ok) {
    text.assign(static_cast<size_t>(info.st_size), '\0');
    ok = read(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }
  close(fd);
  return ok;
}

}  // namespace

bool ApplicationContext::setApplicationMode() {
  LOG(30, "Setting application Mode");
  notHelper_ = true;
  if (!Argument(commandLineParser_, "pipename").empty()) {
    mode_ = kModeHelper;
    notHelper_ = false;
    std::string sourcePath = Argument(commandLineParser_, "sourcePath");
    config_->setValue(ConfigXml::kEsdSourcePath, sourcePath);
    LOG(30, "ESD Helper mode set.");
    LOG(30, "sourcePath for parent ESD %s", sourcePath.c_str());
    return true;
  }
  if (!Argument(commandLineParser_, "uninstall").empty()) {
    mode_ = kModeUninstall;
    LOG(30, "ESD Uninstall mode set.");
    return true;
  }
  if (!Argument(commandLineParser_, "update").empty()) {
    mode_ = kModeUpdate;
    LOG(30, "ESD Update mode set.");
    return true;
  }
  std::string bundle;
  if (FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, bundle) &&
      NXBSUtilsMac::getEmbeddedPackageData(bundle, embeddedPackageData_) &&
      !embeddedPackageData_.empty()) {
    mode_ = kModePackageDownload;
    LOG(30, "VOXR Package Download mode is set.");
    return true;
  }
  std::string embeddedData = Argument(commandLineParser_, "embeddedData");
  if (!embeddedData.empty()) {
    // A file that cannot be read still selects the mode; the product list
    // then rejects the empty description.
    (void)FileUtils::LoadContentOfFileAtPath(embeddedData, embeddedPackageData_);
    mode_ = kModePackageDownload;
    LOG(30, "VOXR Package Download mode is set via command line %s", embeddedData.c_str());
    return true;
  }
  std::string folder;
  if (!MediaFolder(folder)) throw std::exception();
  if (FileUtils::PathExists(Join(folder, {"products", "SuiteInfo.xml"}))) {
    mode_ = kModeSuiteInstall;
    LOG(30, "ESD Suite mode set.");
  } else if (!NXBSUtilsMac::findDriverXml(folder).empty()) {
    mode_ = kModeProductInstall;
    LOG(30, "ESD Product mode set.");
  } else {
    mode_ = kModeVADInstall;
    LOG(30, "VAD Install mode set.");
  }
  return true;
}

bool ApplicationContext::runSanityChecks() {
  auto fail = [this](const char* message) {
    showStartupAlert(message);
    return false;
  };
  if (mode_ == kModeHelper && !NXBSUtilsMac::isGuidString(Argument(commandLineParser_, "pipename"))) {
    LOG(50, "The pipe name is not a GUID. Cannot continue.");
    return fail("An error occurred during installation. Please quit the installer and start over.");
  }
  if (!verifyCodeSignatures()) {
    LOG(40, "Binaries code signing failed.");
    return fail(NXBSUtilsMac::kDamagedInstallerMessage);
  }
  std::string temp;
  uint64_t freeBytes = 0;
  if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temp) ||
      !NXBSUtilsMac::hasFreeDiskSpace(temp, kRequiredTempSpace, freeBytes)) {
    LOG(40, "Insufficient disk space to load. Total disk available is %llu",
        static_cast<unsigned long long>(freeBytes));
    return fail("Installation cannot proceed due to insufficient disk space. Free up some disk "
                "space and try again.");
  }
  std::string message;
  if (!checkSystemRequirements(message)) {
    LOG(40, "System Requirements check failed.");
    return fail(message.c_str());
  }
  if (mode_ == kModeProductInstall && !checkInstallerIntegrity()) {
    LOG(40, "ESD Installer is corrupt.");
    return fail("An error occurred during installation. Please quit the installer and start over.");
  }
  if (notHelper_ && (mode_ == kModeUninstall || mode_ == kModeUpdate)) {
    return checkInstalledProduct();
  }
  return true;
}

bool ApplicationContext::verifyCodeSignatures() {
  std::string bundle;
  if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, bundle) ||
      !NXBSUtils::verifyFileSignature(bundle)) {
    LOG(30, "Installer code sign validation failed");
    return false;
  }
  if (mode_ == kModeProductInstall || mode_ == kModeSuiteInstall) {
    std::string library;
    if (!getRUVLibraryPath(library) || !NXBSUtils::verifyFileSignature(library)) {
      LOG(30, "VelnaRUV code sign validation failed");
      return false;
    }
  }
  return true;
}

bool ApplicationContext::getRUVLibraryPath(std::string& path) {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, folder)) {
    LOG(30, "VelnaRUV Library path could not be located");
    return false;
  }
  path = Join(folder, {"resources", "VelnaRUV.dylib"});
  return true;
}

bool ApplicationContext::checkSystemRequirements(std::string& message) {
  VORERaruz::OSUtils::OSVersion current;
  VORERaruz::OSUtils::OSVersion minimum;
  (void)VORERaruz::OSUtils::GetOSVersionFromOSVersionString(kMinimumOSVersion, minimum);
  if (!VORERaruz::OSUtils::GetCurrentOSVersion(current) ||
      VORERaruz::OSUtils::CompareOSVersion(current, minimum) < 0) {
    LOG(50, "you are running an incompatible os version");
    message = systemTooOldMessage();
    return false;
  }
  // Volumes that ignore case are a concern of other systems; Linux passes.
  return true;
}

// Names only what is required: the running system's own name beside the
// minimum's version would read as a system that does not exist.
std::string ApplicationContext::systemTooOldMessage() {
  VORERaruz::OSUtils::OSVersion minimum;
  (void)VORERaruz::OSUtils::GetOSVersionFromOSVersionString(kMinimumOSVersion, minimum);
  std::string name;
  (void)VORERaruz::OSUtils::GetRequiredOSName(minimum, name);
  return "OS does not meet the minimum system requirements for this installer. " + name +
         " is the minimum required for installation.";
}

bool ApplicationContext::checkInstallerIntegrity() {
  std::string folder;
  if (!FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, folder)) {
    LOG(50, "Failed to get current app directory.");
    return false;
  }
  if (NXBSUtilsMac::findDriverXml(folder).empty() ||
      !FileUtils::PathExists(Join(folder, {"packages", "ApplicationInfo.xml"}))) {
    LOG(50, "Installer is corrupt. Please re-download the installer and try again.");
    return false;
  }
  return true;
}

bool ApplicationContext::checkInstalledProduct() {
  auto fail = [this](const char* line, const char* alert) {
    LOG(50, "%s", line);
    showStartupAlert(alert);
    return false;
  };
  std::string sapCode = Argument(commandLineParser_, "sapCode");
  std::string codexVersion = Argument(commandLineParser_, "codexVersion");
  std::string platform = Argument(commandLineParser_, "productPlatform");
  std::string baseVersion = Argument(commandLineParser_, "baseVersion");
  if (sapCode.empty()) {
    return fail("Mandatory argument sapCode is empty/not-specified",
                "Mandatory argument sapCode is empty/not-specified. Please quit the installer "
                "and start over.");
  }
  if (codexVersion.empty() && baseVersion.empty()) {
    return fail("Mandatory argument codexVersion/baseVersion is empty/not-specified",
                "Mandatory argument codexVersion/baseVersion is empty/not-specified. Please quit "
                "the installer and start over.");
  }
  if (platform.empty()) {
    return fail("Mandatory argument platform is empty/not-specified",
                "Mandatory argument platform is empty/not-specified. Please quit the installer "
                "and start over.");
  }
  const char* notInstalled = "Specified product is not installed on this machine. Cannot continue";
  const char* notInstalledAlert =
      "Specified product is not installed on this machine. Please quit the installer and start "
      "over.";
  // An install whose run was killed once its tree was complete has no
  // record yet: the elevated copy's install library finishes it before it
  // uninstalls or updates the product, so it counts as installed here.
  auto unsettled = [&] {
    if (codexVersion.empty() || !nxim_library::HasUnsettledInstall(sapCode, codexVersion)) {
      return false;
    }
    LOG(30, "%s %s was installed and not recorded; the install library finishes it first",
        sapCode.c_str(), codexVersion.c_str());
    return true;
  };
  try {
    NXRUVDBHelper database(0, true);
    if (codexVersion.empty()) {
      (void)database.getProductMetaInfo(sapCode, baseVersion, platform,
                                        kMetaLatestInstalledVersion, codexVersion, false);
    }
    if (database.getProductInstallStatus(sapCode, codexVersion, platform, true) != 1) {
      return unsettled() || fail(notInstalled, notInstalledAlert);
    }
    std::string value;
    if (Argument(commandLineParser_, "productName").empty() &&
        database.getProductMetaInfo(sapCode, codexVersion, platform, kMetaName, value,
                                    false)) {
      (void)commandLineParser_.setValueForArgument("productName", value);
    }
    value.clear();
    if (Argument(commandLineParser_, "isNonQVProduct").empty() &&
        database.getProductMetaInfoC(sapCode, codexVersion, platform, "isNonQVProduct", value,
                                     false)) {
      (void)commandLineParser_.setValueForArgument("isNonQVProduct", value);
    }
  } catch (const std::exception&) {
    // No install database: nothing is installed and recorded.
    return unsettled() || fail(notInstalled, notInstalledAlert);
  }
  return true;
}

// A relaunched copy names its private folder; believe it only when that
// folder really is one we made: directly in the temporary folder, ours,
// private, and the folder that holds the running bundle.
bool ApplicationContext::adoptTempCopy() {
  std::string claimed = Argument(commandLineParser_, kTempCopyArgument);
  if (claimed.empty()) return false;
  std::string temp;
  std::string bundle;
  if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temp) ||
      !FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, bundle)) {
    return false;
  }
  std::string realTemp;
  std::string realFolder;
  std::string bundleParent = bundle;
  (void)FileUtils::GetParentDirectory(bundleParent);
  std::string realBundleParent;
  struct stat info {};
  if (!FileUtils::getAbsoluteFilePath(temp, realTemp) ||
      !FileUtils::getAbsoluteFilePath(claimed, realFolder) ||
      !FileUtils::getAbsoluteFilePath(bundleParent, realBundleParent) ||
      lstat(claimed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
      info.st_uid != geteuid() || (info.st_mode & 077) != 0 || realFolder != realBundleParent) {
    LOG(40, "Ignoring the temporary copy folder %s: not the folder of this copy",
        claimed.c_str());
    return false;
  }
  std::string parent = realFolder;
  (void)FileUtils::GetParentDirectory(parent);
  if (parent != realTemp) {
    LOG(40, "Ignoring the temporary copy folder %s: not in the temporary folder",
        claimed.c_str());
    return false;
  }
  tempCopyFolder_ = realFolder;
  runsFromTemp_ = true;
  // A copy stopped by a signal leaves nothing of its folder behind.
  VORERaruz::RemoveFolderOnTerminationSignals(realFolder);
  // The folder stays in use for as long as this copy lives; whoever makes
  // the next one of its kind (the helper tool, a relaunch) removes it once
  // this copy is gone, however it ended.
  runFolderInUse_.reset(VORERaruz::AdoptRunFolder(realFolder));
  if (!runFolderInUse_) LOG(40, "The temporary copy folder could not be marked in use");
  std::string passwordFile = Join(realFolder, {kProxyPasswordFile});
  std::string password;
  if (ReadPrivateFile(passwordFile, password)) {
    (void)commandLineParser_.setValueForArgument("proxyPassword", password);
  }
  unlink(passwordFile.c_str());
  return true;
}

bool ApplicationContext::copySelfToTemp() {
  // The helper tool starts the elevated copy from a private folder of its
  // own and names it: the copy removes that folder when it ends.
  if (mode_ == kModeHelper) {
    (void)adoptTempCopy();
    return false;
  }
  if (mode_ != kModeUninstall && mode_ != kModeUpdate) return false;
  if (adoptTempCopy()) {
    LOG(30, "App already running from temp location");
    return false;
  }
  std::string temp;
  std::string bundle;
  if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temp) ||
      !FileUtils::GetDirectoryPath(FileUtils::kApplicationBundle, bundle)) {
    LOG(40, "Failed to copy self to temp location.");
    return false;
  }
  if (bundle.compare(0, temp.size() + 1, temp + "/") == 0) {
    // Started from below the temporary folder already (for example unpacked
    // there by the user): run from here, and delete nothing at the end.
    LOG(30, "App already running from temp location");
    return false;
  }
  // A run folder that the copy inherits in use (and takes over); the
  // folders of copies that ended without removing theirs go first.
  velna::ScopedFd inUse;
  const std::string folder = VORERaruz::MakeRunFolder(temp, kTempCopyPrefix, inUse, true);
  if (folder.empty()) {
    LOG(40, "Failed to copy self to temp location.");
    return false;
  }
  std::string name;
  (void)FileUtils::GetFileNameFromPath(bundle, name);
  std::string destination = Join(folder, {name.c_str()});
  auto abandon = [&folder]() { (void)FileUtils::DeleteDirectoryAtPath(folder, true, false); };
  if (!FileUtils::CopyFileFromSourceToDestination(bundle, destination, true, false, false)) {
    LOG(40, "Failed to copy self to temp location.");
    abandon();
    return false;
  }
  // The bundle's detached signature lies beside it; the copy needs it too.
  std::string signature = velna::codesign::SignaturePathFor(bundle);
  if (FileUtils::PathExists(signature) &&
      !FileUtils::CopyFileFromSourceToDestination(
          signature, velna::codesign::SignaturePathFor(destination), true, false, false)) {
    LOG(40, "Failed to copy self to temp location.");
    abandon();
    return false;
  }
  std::vector<std::string> arguments;
  for (const auto& [key, value] : commandLineParser_.getArguments()) {
    if (key == kTempCopyArgument) continue;
    if (key == "proxyPassword") {
      // Another user can read a command line; the password goes through a
      // private file in the private folder instead.
      if (!WritePrivateFile(Join(folder, {kProxyPasswordFile}), value)) {
        LOG(40, "Failed to copy self to temp location.");
        abandon();
        return false;
      }
      continue;
    }
    arguments.push_back("--" + key + "=" + value);
  }
  arguments.push_back(std::string("--") + kTempCopyArgument + "=" + folder);
  unsigned long ignoredOut = 0;
  unsigned long exitCode = 0;
  const int ignoredIn = 0;
  if (!VORERaruz::ProcessUtils::LaunchProcess(Join(destination, {"Contents", "MacOS", "Install"}),
                                              arguments, ignoredOut, false, exitCode, false,
                                              ignoredIn)) {
    LOG(40, "Failed to launch process from temp location.");
    abandon();
    return false;
  }
  LOG(30, "Copied and launched self to run from temp location.");
  return true;
}
