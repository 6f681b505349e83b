// Creating, copying, moving, loading and deleting files and folders.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace {

using file_utils_internal::Owner;

constexpr char kComponent[] = "FileUtils";

}  // namespace

bool FileUtils::CreateDirectoryAtPath(const std::string& path, bool setPermissions,
                                      void* logger) {
  return CreateDirectoryAtPathEx(path, logger, setPermissions);
}

bool FileUtils::CreateDirectoryAtPathEx(const std::string& path, void* logger,
                                        bool setPermissions) {
  mode_t mode = 0755;
  std::optional<Owner> owner;
  if (setPermissions) {
    std::string parent = GetExistentParentDirectory(path);
    UtilLogTo(logger, 30, kComponent, " shouldSetPermission is true, parent folder found  =  %s ",
              parent.c_str());
    struct stat info {};
    if (!parent.empty() && lstat(parent.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      UtilLogTo(logger, 30, kComponent, "shouldSetPermission is true,owner =%d,group =%d",
                static_cast<int>(info.st_uid), static_cast<int>(info.st_gid));
      owner = Owner{info.st_uid, info.st_gid};
    }
    mode = 0775;
  }
  if (file_utils_internal::MakeDirs(path, mode, path, owner)) return true;
  UtilLogTo(logger, 50, kComponent, "Failed to create directory at path ex %s ", path.c_str());
  return false;
}

}  // namespace VORERaruz
