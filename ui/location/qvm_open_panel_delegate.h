#pragma once

#include <string>

#include "startup/platform/folder_chooser.h"

// The folder chooser's delegate: keeps files and packages out of the panel
// and judges whether a chosen folder can take an installation, answering
// with an error number the UI mediator turns into an alert:
//   "1" the folder is the root (mount point) of its volume
//   "3" the volume is removable, read-only or ejectable, and the folder is
//       not inside the user's home folder
//   "4" the volume is a network volume
//   "5" the volume is case-sensitive
//   "6" the folder is immutable or its volume is read-only
//   "7" no path, not an existing folder, a package, or a query failed
// ("2", a path too long, is decided by the caller.)
// One process-wide instance without state; the folder chooser calls it on
// the main thread. The checks block while they read the mount table, sysfs
// and the file's flags.
class QVMOpenPanelDelegate : public NXBSUtilsMac::FolderPanelDelegate {
 public:
  // The shared instance, made on the first call and kept for the rest of the
  // process.
  static QVMOpenPanelDelegate* sharedDelegate();

  // Makes the shared instance the folder chooser's panel delegate. The user
  // interface calls it before its first browse; calling it again is harmless.
  static void attachToFolderChooser();

  // True only for an existing folder (links followed) that is not a file
  // package; false for an empty path, a missing path, a file and a package.
  bool restrictFileOrPackage(const std::string& path) const;

  // Both answer restrictFileOrPackage, so the panel lists and accepts only
  // plain folders.
  bool panelShouldShowFilename(const std::string& path) override;
  bool panelIsValidFilename(const std::string& path) override;

  // True when `path` can be an install location (`errorNumStr` left as it
  // was); otherwise false with its error number in `errorNumStr`.
  bool isInstallableFile(const std::string& path, std::string& errorNumStr) override;

  // Called by the folder chooser after each validation. The shared instance
  // stays; any number of calls change nothing.
  void finalize() override;

 private:
  QVMOpenPanelDelegate() = default;
};

// The mount point of the volume that holds `path`. A path that does not
// exist yet is judged by its nearest existing ancestor (the walk goes up
// past "no such file" and "name too long" only). False for an empty or
// relative path and when the file system cannot be asked.
bool getVolumeMountPoint(const std::string& path, std::string& mountPoint);
