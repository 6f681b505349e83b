/*
 * Wraps the POSIX calls for testing, creating and deleting paths. The checks for files and for
 * anything at a path use lstat and so see a link itself, while DirectoryExists uses stat and
 * accepts a link to a folder.
 */
#include "stores/common/store_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/logging/util_log.h"
#include "stores/common/store_log.h"

namespace velna::stores {

bool FileExistsAtPath(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

bool SpecialFileAtDatabasePath(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    struct stat info {};
    if (lstat((path + suffix).c_str(), &info) == 0 && !S_ISREG(info.st_mode) &&
        !S_ISLNK(info.st_mode)) {
      return true;
    }
  }
  return false;
}

bool DirectoryExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" present, it creates "/a/b"
// first and then "/a/b/c".
bool CreateDirectoryPath(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  if (DirectoryExists(path)) return true;
  std::string parent = path;
  if (RemoveFileSpec(parent) && !parent.empty() && parent != path) {
    if (!CreateDirectoryPath(parent, mode)) return false;
  }
  // EEXIST is tolerated because another process may create the folder in between; the last check
  // still fails if a file has the name.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
  return DirectoryExists(path);
}

bool DeleteFileIfExists(const std::string& path) {
  if (!FileExistsAtPath(path)) return true;
  if (unlink(path.c_str()) == 0) return true;
  // Saved at once, since later calls may change errno.
  int error = errno;
  VORERaruz::UtilLog(kLogFatal, "Native-Utils",
                     "Error in utilDeleteFileIfExitsAtPath %s. error %s", path.c_str(),
                     std::strerror(error));
  return false;
}

// Trailing slashes go first, so "/a/b/" gives "/a". "/a" gives "/", while "/" and "a" return
// false.
bool RemoveFileSpec(std::string& path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return false;
  path.erase(slash == 0 ? 1 : slash);
  return true;
}

}  // namespace velna::stores
