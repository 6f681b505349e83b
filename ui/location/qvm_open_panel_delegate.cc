#include "ui/location/qvm_open_panel_delegate.h"

#include <sys/statfs.h>

#include <cerrno>

#include "foundation/files/file_path.h"  // isPathOnCaseSensitiveVolume
#include "foundation/files/file_utils.h"
#include "foundation/files/volume_properties.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/utf8.h"
#include "startup/platform/startup_platform.h"

namespace {

using VORERaruz::FileUtils;

constexpr const char* kComponent = "ViewMediatorUI";
constexpr FileUtils::PathType kHomeFolder = 9;

// The real location of an existing path; the path itself when it cannot be
// resolved.
std::string RealPath(const std::string& path) {
  std::string real;
  return FileUtils::getAbsoluteFilePath(path, real) ? real : path;
}

// Whether `path` is the user's home folder or lies below it. Both are
// compared by their real locations, and a sibling that merely shares the
// home folder's name as a prefix ("/home/al" and "/home/alice") is outside.
bool InsideHomeFolder(const std::string& path) {
  std::string home;
  if (!FileUtils::GetDirectoryPath(kHomeFolder, home) || home.empty()) return false;
  const std::string realHome = RealPath(home);
  const std::string realPath = RealPath(path);
  return realPath == realHome || realPath.rfind(realHome + "/", 0) == 0;
}

struct Verdict {
  const char* errorNumber;  // nullptr: the folder can take an installation
  const char* reason;
};

Verdict Judge(const std::string& path) {
  bool isFolder = false;
  if (path.empty()) return {"7", "no path"};
  // The page and the installer's messages carry UTF-8 only: any other name
  // would reach them as another folder's.
  if (!VORERaruz::IsWellFormedUtf8(path)) return {"7", "a name that is not UTF-8"};
  if (!FileUtils::PathExists(path, isFolder) || !isFolder)
    return {"7", "not an existing folder"};
  if (utilIsFilePackage(path)) return {"7", "a package"};
  VORERaruz::VolumeProperties volume;
  const bool known = VORERaruz::GetVolumeProperties(path, volume);
  if (known && volume.network) return {"4", "a network volume"};
  const bool volumeFit = known && !volume.removable && !volume.readOnly && !volume.ejectable;
  if (!volumeFit && !InsideHomeFolder(path)) {
    return {"3", "a removable, read-only or ejectable volume outside the home folder"};
  }
  bool immutable = false;
  if (!VORERaruz::GetImmutableFlag(path, immutable)) return {"7", "flags unreadable"};
  if (immutable) return {"6", "an immutable folder"};
  if (!known) return {"7", "volume unknown"};
  if (volume.readOnly) return {"6", "a read-only volume"};
  bool caseSensitive = false;
  if (!isPathOnCaseSensitiveVolume(caseSensitive, path))
    return {"7", "case sensitivity unknown"};
  if (caseSensitive) return {"5", "a case-sensitive volume"};
  // Compared by the real location, so a link to a volume's root is one too.
  std::string mountPoint;
  if (getVolumeMountPoint(path, mountPoint) && mountPoint == RealPath(path)) {
    return {"1", "the root of its volume"};
  }
  return {nullptr, ""};
}

}  // namespace

QVMOpenPanelDelegate* QVMOpenPanelDelegate::sharedDelegate() {
  static QVMOpenPanelDelegate shared;
  return &shared;
}

void QVMOpenPanelDelegate::attachToFolderChooser() {
  NXBSUtilsMac::setFolderPanelDelegateSource(
      []() -> NXBSUtilsMac::FolderPanelDelegate* { return sharedDelegate(); });
}

bool QVMOpenPanelDelegate::restrictFileOrPackage(const std::string& path) const {
  bool isFolder = false;
  return !path.empty() && FileUtils::PathExists(path, isFolder) && isFolder &&
         !utilIsFilePackage(path);
}

bool QVMOpenPanelDelegate::panelShouldShowFilename(const std::string& path) {
  return restrictFileOrPackage(path);
}

bool QVMOpenPanelDelegate::panelIsValidFilename(const std::string& path) {
  return restrictFileOrPackage(path);
}

bool QVMOpenPanelDelegate::isInstallableFile(const std::string& path,
                                             std::string& errorNumStr) {
  Verdict verdict = Judge(path);
  if (!verdict.errorNumber) return true;
  VORERaruz::UtilLog(30, kComponent, "Install location %s refused with %s: %s",
                     VORERaruz::EscapedUtf8(path).c_str(), verdict.errorNumber, verdict.reason);
  errorNumStr = verdict.errorNumber;
  return false;
}

void QVMOpenPanelDelegate::finalize() {
  // The shared instance holds no state to release and stays for the process.
}

bool getVolumeMountPoint(const std::string& path, std::string& mountPoint) {
  std::string current = path;
  while (true) {
    if (current.empty() || current[0] != '/') return false;
    struct statfs info {};
    if (statfs(current.c_str(), &info) == 0) {
      return FileUtils::GetVolumeMountPoint(current, mountPoint);
    }
    if ((errno != ENOENT && errno != ENAMETOOLONG) || current == "/") return false;
    (void)FileUtils::GetParentDirectory(current);
  }
}
