#pragma once

#include <string>
#include <vector>

#include "foundation/strings/string_utils.h"

namespace VORERaruz {

// The installer's file-system layer: well-known folders, path helpers and file
// operations. Static members only; no state is kept between calls, and every
// member may be called from any thread.
//
// Paths are UTF-8 with "/" as separator. A `logger` argument, when not null,
// is a `zizi::Logger*` that receives the lines of the call (component
// "FileUtils"); when null the lines go to the utility-layer hooks
// (foundation/logging/util_log.h). Nothing here throws.
class FileUtils {
 public:
  // A well-known folder number, 0 to 43 (see docs/platform.md for the table).
  using PathType = int;

  // Numbers that many callers use.
  static constexpr PathType kUserHomeFolder = 9;
  static constexpr PathType kUserAppSupportFolder = 12;
  static constexpr PathType kTemporaryFolder = 17;
  static constexpr PathType kApplicationBundle = 18;
  static constexpr PathType kApplicationMediaFolder = 19;
  static constexpr PathType kVelnaCommonFolder = 20;
  static constexpr PathType kUserVelnaFolder = 22;
  static constexpr PathType kSharedVelnaFolder = 23;
  static constexpr PathType kUserZiziFolder = 25;
  static constexpr PathType kUserLogFolder = 39;
  static constexpr PathType kUserDownloadsFolder = 43;
  static constexpr PathType kLastPathType = 43;

  // ---- Well-known folders ----

  // Writes the folder of `type` into `out` (replacing its content) and returns
  // true. Machine folders live under /var/lib/Velna and /opt/Velna, user folders
  // are those of the console user (foundation/system/console_user.h), both
  // below VELNA_SANDBOX_ROOT when it is set. A number without a folder, or a
  // folder that cannot be resolved (no account entry for the console user, a
  // log folder that cannot be created), gives false and leaves `out` as it
  // was. Missing base folders are created where the table says so; a user
  // folder that the root process creates is handed to its user.
  [[nodiscard]] static bool GetDirectoryPath(PathType type, std::string& out,
                                             void* logger = nullptr);

  // The folder that holds the fonts installed for every user of the machine,
  // where the desktop's font configuration (fontconfig) reads them:
  // /usr/local/share/fonts, below VELNA_SANDBOX_ROOT when it is set. Nothing
  // is created. Always true.
  static bool GetMachineFontsFolder(std::string& out);

  // ---- Paths (these do not touch the disk unless said so) ----

  // Turns every "\" into "/", collapses "//" and "/./", resolves ".." in
  // absolute paths, expands a leading "~" to the process user's home and drops
  // a trailing "/". Always true.
  static bool ConvertPathToOSPath(std::string& path);

  // realpath(3) of `path` (which must exist). On failure `out` is a copy of
  // `path` and the result is false.
  static bool getAbsoluteFilePath(const std::string& path, std::string& out);

  // `path` becomes its dirname(3) ("/a/b/" gives "/a", "a" gives ".", "/"
  // gives "/"). False for an empty path.
  static bool GetParentDirectory(std::string& path);

  // Joins `component` to `base` with exactly one "/" between them (leading
  // "/" of `component` are skipped). False, with `base` unchanged, when either
  // is empty.
  static bool AppendPath(std::string& base, const std::string& component,
                         void* logger = nullptr);

  // `out` = the text after the last "/" of `path`; a path without "/" leaves
  // `out` unchanged. Always true.
  static bool GetFileNameFromPath(const std::string& path, std::string& out,
                                  void* logger = nullptr);

  // Whether something exists at `path` (links followed).
  [[nodiscard]] static bool PathExists(const std::string& path, void* logger = nullptr);
  // The same; `isDirectory` = it exists and is a folder.
  [[nodiscard]] static bool PathExists(const std::string& path, bool& isDirectory,
                                       void* logger = nullptr);

  // `path` when something exists there, else its nearest existing ancestor
  // (by repeated dirname). An empty path gives an empty string.
  static std::string GetExistentParentDirectory(std::string path);

  // The mount point of the file system that holds `path` (or its nearest
  // existing ancestor), from /proc/self/mountinfo. False for an empty or
  // relative path.
  [[nodiscard]] static bool GetVolumeMountPoint(const std::string& path, std::string& out);

  // True when `path` is exactly the mount point of its volume.
  [[nodiscard]] static bool IsVolumeRoot(const std::string& path, void* logger = nullptr);

  // The guard of destructive operations: true (and a warning logged) for
  // mount points, the system folders of Linux and of the installer's folder
  // table, and the console user's home. The path is canonicalised first, so
  // "/usr/", "/usr/./" and links to these folders are caught as well.
  [[nodiscard]] static bool IsOSSpecialPath(const std::string& path, void* logger = nullptr);
  // What IsOSSpecialPath finds `path` to be ("a mount point", "a system
  // folder", "the console user's home folder"), for a text; empty when it
  // is none of these. Logs nothing.
  [[nodiscard]] static std::string OSSpecialPathKind(const std::string& path);

  // 1 when `path` itself is a symbolic link; else 0 when `checkParents` is
  // false; else 2 when any ancestor (repeated dirname) is a symbolic link,
  // 0 otherwise.
  [[nodiscard]] static int CheckFileType(const std::string& path, bool checkParents);

  // A copy of `path` whose extension (from the last "." of its last
  // component) is replaced by `newExtension` (given with its dot); without an
  // extension `newExtension` is appended. Nothing on disk changes.
  static std::string RenameExtension(const std::string& path, const std::string& newExtension);

  // `folder`/`fileName` when nothing exists there, else the first free
  // "base(n).ext" for n = 1, 2, ... up to kMaxUniquifyAttempts; an empty
  // string when all of them are taken. Creates nothing: another process may
  // take the name before the caller does, so create the file with O_EXCL.
  static std::string GetUniquifiedFileInDirectory(const std::string& folder,
                                                  const std::string& fileName);
  static constexpr int kMaxUniquifyAttempts = 10000;

  // ---- Files and folders ----

  // CreateDirectoryAtPathEx(path, logger, setPermissions).
  [[nodiscard]] static bool CreateDirectoryAtPath(const std::string& path, bool setPermissions,
                                                  void* logger = nullptr);
  // Creates the folder and its missing parents; an existing folder is
  // success. New folders get mode 0755, or with `setPermissions` mode 0775 and
  // the owner and group of the nearest existing ancestor (unless that is a
  // symbolic link).
  [[nodiscard]] static bool CreateDirectoryAtPathEx(const std::string& path, void* logger,
                                                    bool setPermissions);

  // rename(2); a failure is logged at 50.
  [[nodiscard]] static bool RenamePathToPath(const std::string& from, const std::string& to,
                                             bool ignored, void* logger = nullptr);

  // Copies the content of the folder `src` into `dst` (created when missing;
  // existing files there are replaced, each through a temporary file and a
  // rename). False when `src` is not a folder or a copy fails.
  [[nodiscard]] static bool utilCopySrcFolderToDstFolder(const std::string& src,
                                                         const std::string& dst,
                                                         bool ignored1 = false,
                                                         bool ignored2 = false);

  // Does nothing (every write here is complete when it returns). True.
  static bool FlushFileBuffers(const std::string& path);

  // Appends to `out` the full path of every entry below `folder` whose
  // relative path is longer than, and ends with, "." + `extension` (no dot is
  // added when `extension` starts with one). Without `recursive` folders are
  // neither entered nor listed; with it the tree is walked (links are not
  // followed) and matching folders are listed too. Directory order. Always
  // true, also for a missing folder.
  static bool GetFilePathsWithExtensionAtPath(const std::string& folder,
                                              const std::string& extension,
                                              std::vector<std::string>& out, bool recursive,
                                              void* logger = nullptr);

  // Writes `content` (all its bytes) to `path` through a temporary file in the
  // same folder (created O_EXCL, mode 0644 or that of the file replaced) and a
  // rename. Unless `allowLinks`, refuses a path below a symbolic link and
  // removes a link at `path` itself first.
  [[nodiscard]] static bool CreateFileWithContentAtPath(const std::string& path,
                                                        const std::string& content,
                                                        void* logger = nullptr,
                                                        bool allowLinks = false);

  // True when nothing is at `path` (a dangling link counts as something);
  // else whether remove(3) of the file, link or empty folder succeeded.
  [[nodiscard]] static bool DeleteFileAtPath(const std::string& path, bool ignored = false,
                                             void* logger = nullptr);

  // Reads the file as UTF-8 text, else as UTF-16 text (byte-order mark, else
  // big-endian) converted to UTF-8. `out` ends at the first NUL character.
  // False when nothing is there, when it is not a regular file (a FIFO is
  // refused without blocking) or larger than 64 MiB, or the text is neither.
  [[nodiscard]] static bool LoadContentOfFileAtPath(const std::string& path, std::string& out,
                                                    void* logger = nullptr);

  // `size` = 0, then the size of the file (links followed). False when it
  // cannot be read.
  [[nodiscard]] static bool GetFileSize(const std::string& path, unsigned long long& size);

  // Copies a file, a symbolic link (as a link) or a whole folder to `dst`,
  // creating the parent folder of `dst`. The copy is made under a temporary
  // name beside `dst` and renamed into place, so a failed copy leaves nothing
  // behind and never harms an existing `dst`. With `overwrite` and a source
  // that is not a folder an existing `dst` is replaced (an existing folder
  // only when it is empty); otherwise an existing `dst` makes the copy fail.
  [[nodiscard]] static bool CopyFileFromSourceToDestination(const std::string& src,
                                                            const std::string& dst,
                                                            bool overwrite, bool ignored1,
                                                            bool ignored2,
                                                            void* logger = nullptr);

  // CopyFileFromSourceToDestination to `folder`/<file name of `src`>; false
  // when `src` holds no "/".
  [[nodiscard]] static bool CopyFileToDirectory(const std::string& src,
                                                const std::string& folder, bool overwrite,
                                                bool ignored1, bool ignored2,
                                                void* logger = nullptr);

  // Removes `path` (a folder with everything below it, or a file). Refuses
  // special paths (IsOSSpecialPath); without `recursive` refuses a folder
  // that is not empty (silently). Links are removed, never followed, and the
  // removal does not descend into other mounted file systems. It does not
  // stop at the first error: all that can go goes (RemoveTreeAt,
  // folder_walk.h), and false means something stays, logged with the first
  // error met ("Failed to remove file. Error: ...", also in errno).
  // `ignoredList` is neither read nor filled.
  [[nodiscard]] static bool DeleteDirectoryAtPath(const std::string& path,
                                                  std::vector<std::string>& ignoredList,
                                                  bool recursive, bool ignored,
                                                  void* logger = nullptr,
                                                  bool logSuccess = false);
  [[nodiscard]] static bool DeleteDirectoryAtPath(const std::string& path, bool recursive,
                                                  bool ignored, void* logger = nullptr,
                                                  bool logSuccess = false);

  // ---- Versions ----

  // Reads "CFBundleVersion" from the information property list embedded in
  // the library at `path` (mapped, never loaded): the "__info_plist" section
  // of the "__TEXT" segment of a thin 32- or 64-bit Mach-O file, the
  // "__info_plist" ELF section of the project's own shared libraries, or,
  // for a universal file, GetUniversalDynamicLibraryVersion. On success the
  // fields the text supplies are written to `version`; on failure it is left
  // alone. Every offset is checked against the file: a damaged file gives
  // false.
  [[nodiscard]] static bool GetDynamicLibraryVersion(const std::string& path,
                                                     StringUtils::PackageVersion& version,
                                                     void* logger = nullptr);
  // The same for a universal file: its slices are tried in order (32- and
  // 64-bit) until one holds the version.
  [[nodiscard]] static bool GetUniversalDynamicLibraryVersion(
      const std::string& path, StringUtils::PackageVersion& version, void* logger = nullptr);

  // `version` = "CFBundleShortVersionString" of appPath/Contents/Info.plist
  // (XML form). False, with `version` unchanged, when there is none.
  [[nodiscard]] static bool getApplicationVersion(std::string appPath, std::string& version);

  // ---- Disk images (squashfs images with a trailer; see docs/platform.md) ----
  // Attaching and detaching run squashfuse, mount, fusermount or umount
  // (foundation/diskimage/disk_image_tools.h) and block until the tool ends
  // or its time limit passes.

  // `out` = the property list named by the image's trailer (text up to its
  // first NUL). False, `out` untouched, when the file cannot be read, has no
  // trailer, or the trailer names bytes outside the file or too many of them.
  [[nodiscard]] static bool GetEmbeddedDataFromDMG(const std::string& dmgPath, std::string& out);

  // Attaches the image read-only at `mountPoint` (created when missing); then
  // `actualMountPoint` = `mountPoint` and `mountedHere` = true. When the
  // image is attached already, or attaching fails, `actualMountPoint` = where
  // the image is attached (empty when nowhere) and `mountedHere` is left as
  // the caller set it. True when `actualMountPoint` is not empty.
  [[nodiscard]] static bool MountDmgAtPath(const std::string& dmgPath,
                                           const std::string& mountPoint,
                                           std::string& actualMountPoint, bool ignored,
                                           bool& mountedHere, void* logger = nullptr);

  // Detaches the image attached at `mountPath`. Anything other than an
  // attached image is never detached (false).
  [[nodiscard]] static bool UnmountDmgAtPath(const std::string& mountPath,
                                             void* logger = nullptr);

  // `dmgPath` = the image attached at the mount point (or loop device node)
  // `mountPath`, compared exactly.
  [[nodiscard]] static bool GetDmgPathFromMountPath(const std::string& mountPath,
                                                    std::string& dmgPath);

  // The attached image that holds the running application (`sourcePath` +
  // the bundle's name when `sourcePath` is given, else the bundle itself) and
  // its mount point. False with `dmgPath` emptied when there is none.
  [[nodiscard]] static bool GetSelfDmgPath(const std::string& sourcePath, std::string& dmgPath,
                                           std::string& mountPath);

  // Linux never translocates applications: logs "Specified path %s is not
  // translocated" and returns false, `originalPath` untouched.
  [[nodiscard]] static bool GetMountPathForTranslocatedApp(const std::string& appPath,
                                                           std::string& originalPath);

  // chdir(2) succeeded.
  [[nodiscard]] static bool SetWorkingDirectory(const std::string& path);
};

}  // namespace VORERaruz
