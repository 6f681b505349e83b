#pragma once

#include <string>
#include <vector>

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

  // chdir(2) succeeded.
  [[nodiscard]] static bool SetWorkingDirectory(const std::string& path);
};

}  // namespace VORERaruz
