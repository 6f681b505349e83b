// Copying and removing whole trees.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace file_utils_internal {
namespace {

// Applied to files and folders alike before they get their final name. Masking with 0777 drops the
// set-id and sticky bits, then the world-write bit goes: 04757 becomes 0757, then 0755.
mode_t SafeMode(mode_t mode) {
  // No set-id bits and nothing world-writable in a copy.
  return mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
}

// Copies up to 64 KiB at a time until read reports the end. A failure midway leaves a partial file
// behind `dstFd`, so CopyItem passes in a temporary file and discards it on false.
bool CopyFileContent(const std::string& src, int dstFd) {
  velna::ScopedFd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  char buffer[65536];
  while (true) {
    ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    if (!WriteAll(dstFd, buffer, static_cast<size_t>(got))) return false;
  }
}

// Puts the temporary item in place: replacing whatever is at `dst`, or only
// when nothing is there.
bool MoveIntoPlace(const std::string& temporary, const std::string& dst, bool replace) {
  // rename swaps the name in one step, so others see either the old item or the finished new one.
  if (replace) return rename(temporary.c_str(), dst.c_str()) == 0;
  // The kernel does the check and the move as one operation, failing with EEXIST if `dst` is
  // taken. A separate existence test would leave a gap between the two.
  return renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) == 0;
}

// Declared early because it and CopyItem call each other, one level of folders per round.
bool CopyFolderContent(const std::string& src, const std::string& dst, bool replace, int depth);

// Copies the item at `src` (lstat `info`) to `dst` through a temporary
// sibling. A folder whose destination exists is merged into it when
// `mergeFolders`, else refused.
bool CopyItem(const std::string& src, const struct stat& info, const std::string& dst,
              bool replace, bool mergeFolders, int depth) {
  // `depth` grows by one per nested folder, which bounds the recursion.
  if (depth > 4096) {
    errno = ELOOP;
    return false;
  }
  // A sibling shares the destination's folder, as rename can't cross file systems. mkdtemp and
  // mkostemp overwrite this pattern with the name they really made, so later steps use the same
  // string.
  std::string temporary = TemporarySiblingPattern(dst);
  if (S_ISDIR(info.st_mode)) {
    struct stat existing {};
    // lstat doesn't follow links, so a link to a folder at `dst` counts as a non-folder and is
    // refused with ENOTDIR.
    if (mergeFolders && lstat(dst.c_str(), &existing) == 0) {
      if (!S_ISDIR(existing.st_mode)) {
        errno = ENOTDIR;
        return false;
      }
      // Merging writes straight into the existing folder: it keeps its own mode, and items copied
      // before a failure stay.
      return CopyFolderContent(src, dst, true, depth + 1);
    }
    if (!mkdtemp(temporary.data())) return false;
    // The mode is set only after filling, since a source mode such as 0555 would stop an ordinary
    // owner from adding entries. The move comes last, so `dst` appears complete or not at all.
    bool ok = CopyFolderContent(src, temporary, true, depth + 1) &&
              chmod(temporary.c_str(), SafeMode(info.st_mode)) == 0 &&
              MoveIntoPlace(temporary, dst, false);
    if (!ok) {
      // Cleanup may change errno; callers should see why the copy failed.
      int error = errno;
      (void)RemoveTreeAt(AT_FDCWD, temporary.c_str());
      errno = error;
    }
    return ok;
  }
  if (S_ISLNK(info.st_mode)) {
    std::string target(4096, '\0');
    ssize_t length = readlink(src.c_str(), target.data(), target.size() - 1);
    if (length < 0) return false;
    // readlink adds no terminator and returns the length, so the string is cut to exactly that.
    target.resize(static_cast<size_t>(length));
    // symlink itself fails with EEXIST when the name is taken, so this case needs no temporary.
    if (!replace) return symlink(target.c_str(), dst.c_str()) == 0;
    // Reserve a fresh name, then put the link there.
    velna::ScopedFd reserved(mkostemp(temporary.data(), O_CLOEXEC));
    if (!reserved.valid()) return false;
    // symlink won't overwrite, so the placeholder file has to go before the link can take its
    // name.
    unlink(temporary.c_str());
    bool ok =
        symlink(target.c_str(), temporary.c_str()) == 0 && MoveIntoPlace(temporary, dst, true);
    if (!ok) {
      int error = errno;
      unlink(temporary.c_str());
      errno = error;
    }
    return ok;
  }
  if (!S_ISREG(info.st_mode)) {
    errno = EINVAL;  // devices, FIFOs and sockets are not copied
    return false;
  }
  velna::ScopedFd out(mkostemp(temporary.data(), O_CLOEXEC));
  if (!out.valid()) return false;
  // mkostemp creates the file with mode 0600, so the source's permissions are applied here, before
  // the file becomes visible as `dst`.
  bool ok = CopyFileContent(src, out.get()) && fchmod(out.get(), SafeMode(info.st_mode)) == 0;
  out.reset();
  ok = ok && MoveIntoPlace(temporary, dst, replace);
  if (!ok) {
    int error = errno;
    unlink(temporary.c_str());
    errno = error;
  }
  return ok;
}

bool CopyFolderContent(const std::string& src, const std::string& dst, bool replace,
                       int depth) {
  velna::ScopedFd dir(open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Stays false when the folder can't be opened, so one test below covers that and an incomplete
  // listing.
  bool whole = false;
  const std::vector<std::string> names =
      dir.valid() ? EntriesOf(dir.get(), &whole) : std::vector<std::string>{};
  if (!whole) return false;
  for (const std::string& name : names) {
    struct stat info {};
    std::string from = src + "/" + name;
    if (lstat(from.c_str(), &info) != 0) return false;
    // Subfolders are merged, and the first failure ends the whole walk.
    if (!CopyItem(from, info, dst + "/" + name, replace, true, depth)) return false;
  }
  return true;
}

}  // namespace

}  // namespace file_utils_internal

namespace {

constexpr char kComponent[] = "FileUtils";

}  // namespace

bool FileUtils::CopyFileFromSourceToDestination(const std::string& src, const std::string& dst,
                                                bool overwrite, bool /*ignored1*/,
                                                bool /*ignored2*/, void* logger) {
  struct stat info {};
  // lstat makes a source link be copied as a link, not as what it points to.
  bool sourceExists = !src.empty() && lstat(src.c_str(), &info) == 0;
  bool isDirectory = false;
  bool replace = false;
  if (overwrite && PathExists(src, isDirectory) && !isDirectory) {
    // The old file stays until the copy is complete; only a folder in the
    // way is removed first (when empty, as before).
    struct stat existing {};
    if (lstat(dst.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode) &&
        rmdir(dst.c_str()) != 0) {
      UtilLogTo(logger, 50, kComponent, "Unable to delete destination file '%s'.", dst.c_str());
      return false;
    }
    // Without this, as for a folder source or `overwrite` false, anything already at `dst` makes
    // the copy fail.
    replace = true;
  }
  if (!dst.empty()) {
    std::string parent = dst;
    GetParentDirectory(parent);
    (void)CreateDirectoryAtPathEx(parent, nullptr, false);
  }
  if (sourceExists && !dst.empty() &&
      file_utils_internal::CopyItem(src, info, dst, replace, false, 0)) {
    return true;
  }
  UtilLogTo(logger, 50, kComponent, "Error Failed to copy src file '%s' to dst file '%s'.",
            src.c_str(), dst.c_str());
  return false;
}

bool FileUtils::CopyFileToDirectory(const std::string& src, const std::string& folder,
                                    bool overwrite, bool ignored1, bool ignored2,
                                    void* logger) {
  std::string name;
  GetFileNameFromPath(src, name);
  std::string destination = folder;
  if (!AppendPath(destination, name)) return false;
  return CopyFileFromSourceToDestination(src, destination, overwrite, ignored1, ignored2,
                                         logger);
}

bool FileUtils::utilCopySrcFolderToDstFolder(const std::string& src, const std::string& dst,
                                             bool /*ignored1*/, bool /*ignored2*/) {
  bool isDirectory = false;
  if (dst.empty() || !PathExists(src, isDirectory) || !isDirectory) return false;
  struct stat info {};
  // Unlike the single-item copy, stat follows a link here, so a link to a folder is copied as that
  // folder.
  if (stat(src.c_str(), &info) != 0) return false;
  std::string parent = dst;
  GetParentDirectory(parent);
  (void)CreateDirectoryAtPathEx(parent, nullptr, false);
  // Merges into an existing `dst`: same-named files are replaced, and files found only in `dst`
  // stay.
  return file_utils_internal::CopyItem(src, info, dst, true, true, 0);
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path, bool recursive, bool ignored,
                                      void* logger, bool logSuccess) {
  std::vector<std::string> unused;
  return DeleteDirectoryAtPath(path, unused, recursive, ignored, logger, logSuccess);
}

bool FileUtils::DeleteDirectoryAtPath(const std::string& path,
                                      std::vector<std::string>& /*ignoredList*/, bool recursive,
                                      bool /*ignored*/, void* logger, bool logSuccess) {
  if (path.empty()) return false;
  if (IsOSSpecialPath(path, nullptr)) {
    UtilLogTo(logger, 40, kComponent, "Directory to delete: %s is a special path, skipping.",
              path.c_str());
    return false;
  }
  if (!recursive) {
    velna::ScopedFd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A folder with entries is refused without a log line. A path that doesn't open as a folder,
    // such as a plain file, goes on to the removal below.
    if (dir && !EntriesOf(dir.get()).empty()) return false;
  }
  // A path with nothing there is refused, as one that stays.
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !RemoveTreeAt(AT_FDCWD, path.c_str())) {
    // Saved first, because logging may change errno.
    int error = errno;
    UtilLogTo(logger, 40, kComponent, "Failed to remove file. Error: %s", strerror(error));
    return false;
  }
  if (logSuccess) {
    UtilLogTo(logger, 30, kComponent,
              "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
              recursive ? 1 : 0);
  }
  return true;
}

}  // namespace VORERaruz
