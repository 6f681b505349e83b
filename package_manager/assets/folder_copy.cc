/*
 * Merges one folder into another through the file layer and tries again after a short pause when a
 * copy fails. Unusable paths are refused before the first try.
 */
#include "package_manager/assets/folder_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/files/file_utils.h"
#include "package_manager/logging/logger_bridge.h"

namespace velna::PackageDownloadManager {
namespace {

// The pause falls only between tries, so 4 failing tries add 3 pauses, about 300 ms.
constexpr int kCopyTries = 4;
constexpr useconds_t kRetryPauseMicros = 100'000;

}  // namespace

bool UtilCopySourceFolderToDestinationFolder(const std::string& source,
                                             const std::string& destination,
                                             bool keepExisting) {
  struct stat info {};
  // stat follows links, so a link to a folder is accepted as the source.
  if (source.empty() || stat(source.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  if (destination.empty()) return false;
  for (int attempt = 1; attempt <= kCopyTries; ++attempt) {
    struct stat existing {};
    // lstat counts a dangling link as existing too. The test runs before each try, so a
    // destination left by a failed try also ends the loop.
    if (keepExisting && lstat(destination.c_str(), &existing) == 0) return false;
    // The destination is the caller's folder: it is merged into, never
    // removed first, so nothing the caller keeps there is lost.
    errno = 0;
    if (VORERaruz::FileUtils::utilCopySrcFolderToDstFolder(source, destination)) return true;
    // Saved at once, because logging may change errno.
    int error = errno;
    PdmLog(50, "Action", "Failed to copy assests from:%s to:%s with error:%s", source.c_str(),
           destination.c_str(), error != 0 ? strerror(error) : "unknown error");
    if (attempt < kCopyTries) usleep(kRetryPauseMicros);
  }
  return false;
}

}  // namespace velna::PackageDownloadManager
