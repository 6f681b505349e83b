/*
 * Gathers the installer's system helpers: error output, disk space, removal of a temporary folder,
 * machine name, package detection and the data embedded in the disk image it was started from.
 * They are mostly independent functions that report failure through their return value. The
 * longest path is getEmbeddedPackageData, which finds the image, reads its properties and passes
 * them to packageDataFromProperties for decoding.
 */
#include "startup/platform/startup_platform.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <utility>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_utils.h"
#include "startup/platform/error_alert.h"

namespace {
constexpr const char* kComponent = "NXBSUtilsMac";
using VORERaruz::FileUtils;
}  // namespace

namespace NXBSUtilsMac {

void showErrorAlert(bool silent, const std::string& message, const std::string& /*title*/) {
  // Standard output is the fallback, used when silent or when showErrorDialog returns false.
  if (!silent && showErrorDialog(message, nullptr)) return;
  std::fputs(message.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

bool hasFreeDiskSpace(const std::string& path, uint64_t requiredBytes, uint64_t& freeBytes) {
  struct statvfs info {};
  if (statvfs(path.c_str(), &info) != 0) return false;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000 blocks of 4096
  // give 4096000 bytes. If statvfs fails, freeBytes is left untouched.
  freeBytes = static_cast<uint64_t>(info.f_frsize) * static_cast<uint64_t>(info.f_bavail);
  return freeBytes >= requiredBytes;
}

bool checkTempLocation() { return true; }

int deleteSelfFromTemp(const std::string& folder) {
  if (folder.empty()) return 0;
  std::string temp;
  std::string realTemp;
  std::string realFolder;
  struct stat info {};
  // lstat does not follow links, so a link to a folder is refused here and its target is left
  // alone.
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
  if (!FileUtils::GetDirectoryPath(FileUtils::kTemporaryFolder, temp) ||
      !FileUtils::getAbsoluteFilePath(temp, realTemp) ||
      !FileUtils::getAbsoluteFilePath(folder, realFolder)) {
    return 0;
  }
  std::string parent = realFolder;
  (void)FileUtils::GetParentDirectory(parent);
  // Both paths are resolved first, so links in them do not matter. With /tmp as the temporary
  // folder, /tmp/a may go, while /tmp/a/b and /tmp itself may not.
  if (parent != realTemp || realFolder == realTemp) {
    VORERaruz::UtilLog(40, kComponent, "Not deleting %s: not a folder of the temporary folder",
                       folder.c_str());
    return 0;
  }
  return FileUtils::DeleteDirectoryAtPath(realFolder, true, true) ? 1 : 0;
}

std::string findDriverXml(const std::string& folder) {
  // Linux file names are case-sensitive, so both spellings are tried and the first that exists
  // wins.
  for (const char* name : {"Driver.xml", "driver.xml"}) {
    std::string path = folder;
    if (FileUtils::AppendPath(path, "products") && FileUtils::AppendPath(path, name) &&
        FileUtils::PathExists(path)) {
      return path;
    }
  }
  return "";
}

bool getEmbeddedPackageData(const std::string& selfPath, std::string& data) {
  VORERaruz::UtilLog(30, kComponent, "Self Path for Current APP is %s ", selfPath.c_str());
  // Encoded on a copy for the translocation lookup; the path that lookup yields is decoded again
  // below.
  std::string encoded = selfPath;
  (void)StringUtils::GetURLEncodedString(encoded);
  std::string dmgPath;
  std::string mountPath;
  std::string original;
  if (FileUtils::GetMountPathForTranslocatedApp(encoded, original)) {
    VORERaruz::UtilLog(30, kComponent, "Mount Path for Translocated app is %s ",
                       original.c_str());
    (void)FileUtils::GetParentDirectory(original);
    (void)StringUtils::GetURLDecodedString(original);
    // An empty dmgPath is what sends the search on to GetSelfDmgPath, so a failed lookup must
    // leave nothing behind.
    if (!FileUtils::GetDmgPathFromMountPath(original, dmgPath)) dmgPath.clear();
    VORERaruz::UtilLog(30, kComponent, "DMG path for Translocated app is %s ", dmgPath.c_str());
  } else if (FileUtils::GetDirectoryPath(FileUtils::kApplicationMediaFolder, mountPath)) {
    VORERaruz::UtilLog(30, kComponent, "Mount path for app is %s ", mountPath.c_str());
    // Images are attached anywhere on Linux, not only below one volumes
    // folder: the folder of the bundle is asked for directly, and only an
    // image attached exactly there answers.
    if (FileUtils::GetDmgPathFromMountPath(mountPath, dmgPath)) {
      VORERaruz::UtilLog(30, kComponent, "DMG path for app is %s ", dmgPath.c_str());
    } else {
      dmgPath.clear();
    }
  }
  if (dmgPath.empty() && !FileUtils::GetSelfDmgPath("", dmgPath, mountPath)) {
    VORERaruz::UtilLog(30, kComponent, "Unable to find self DMG path for App %s",
                       selfPath.c_str());
    return false;
  }
  VORERaruz::UtilLog(30, kComponent, "DMG path for current app is %s ", dmgPath.c_str());
  std::string properties;
  if (!FileUtils::GetEmbeddedDataFromDMG(dmgPath, properties)) {
    VORERaruz::UtilLog(30, kComponent, "Unable to find embedded data in DMG %s",
                       dmgPath.c_str());
    return false;
  }
  VORERaruz::UtilLog(10, kComponent, "Embedded data found in DMG is %s", properties.c_str());
  if (!packageDataFromProperties(properties, data)) return false;
  VORERaruz::UtilLog(30, kComponent, "Embedded data for package download is %s", data.c_str());
  return true;
}

bool packageDataFromProperties(const std::string& properties, std::string& data) {
  // A plain text search, not an XML parser: it takes the first <string> after the key. From
  // "<key>PackageData</key><string>QUJD</string>" it cuts "QUJD", which decodes to "ABC".
  static constexpr std::string_view kKey = "<key>PackageData</key>";
  static constexpr std::string_view kOpen = "<string>";
  static constexpr std::string_view kClose = "</string>";
  size_t key = properties.find(kKey);
  if (key == std::string::npos) return false;
  size_t open = properties.find(kOpen, key + kKey.size());
  if (open == std::string::npos) return false;
  size_t begin = open + kOpen.size();
  size_t close = properties.find(kClose, begin);
  // The decoder takes its length as an int, so a longer value is refused before the cast.
  if (close == std::string::npos || close - begin > static_cast<size_t>(INT32_MAX))
    return false;
  // Decoded into a local, so data changes only on success.
  std::string decoded;
  if (!StringUtils::DecodeBase64Data(properties.data() + begin, static_cast<int>(close - begin),
                                     decoded)) {
    return false;
  }
  data = std::move(decoded);
  return true;
}

bool isGuidString(const std::string& text) { return StringUtils::IsGUIDString(text); }

}  // namespace NXBSUtilsMac

bool utilCreateGUIDString(std::string& out) {
  // A failure shows as an empty string, not in the result, which is true either way.
  if (!StringUtils::GUIDString(out)) out.clear();
  return true;
}

int utilGetMachineName(std::string& out, const std::string& machineInfoFile) {
  // Stays in place when both lookups fail and 255 is returned.
  out = "unknown-machine";
  // The name the machine's owner gave it ("Ana's Laptop"), where one is set.
  std::string pretty;
  // A name made up of spaces counts as not set.
  if (VORERaruz::OSUtils::ReadSystemFileValue(machineInfoFile, "PRETTY_HOSTNAME", pretty) &&
      pretty.find_first_not_of(' ') != std::string::npos) {
    out = pretty;
    return 0;
  }
  char name[256] = {};
  // gethostname need not terminate a name it cuts short; the zeroed buffer and the byte held back
  // make sure of the end.
  if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') {
    out = name;
    return 0;
  }
  return 255;
}

bool utilIsFilePackage(const std::string& path) {
  static const char* const kPackageExtensions[] = {"app",  "bundle", "framework", "plugin",
                                                   "kext", "pkg",    "mpkg"};
  bool folder = false;
  if (!FileUtils::PathExists(path, folder) || !folder) return false;
  // A link is judged by the folder it leads to.
  std::string real;
  if (!FileUtils::getAbsoluteFilePath(path, real)) return false;
  std::string name = real;
  FileUtils::GetFileNameFromPath(real, name);
  size_t dot = name.rfind('.');
  // A leading dot marks a hidden folder, not an extension, so ".app" is no package, while
  // "Install.APP" is one once lowered.
  if (dot == std::string::npos || dot == 0) return false;
  std::string extension = StringUtils::ToLower(name.substr(dot + 1));
  for (const char* package : kPackageExtensions) {
    if (extension == package) return true;
  }
  return false;
}

bool startsWithAny(const std::string& text, const std::vector<std::string>& prefixes) {
  for (const std::string& prefix : prefixes) {
    // An empty prefix matches any text, whereas an empty list matches none. A text shorter than
    // the prefix compares unequal.
    if (prefix.empty() || text.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}
