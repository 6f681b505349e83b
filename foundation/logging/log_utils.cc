/*
 * Supplies the time stamps, path edits and file operations used to name, rotate and copy log
 * files. The edits of a path's last component work on text alone and find it through
 * LastComponent, so trailing slashes are treated alike. createDirectoryPath and
 * copyContentOfFileToFile create nothing until their ScopedUserFileAccess is usable. A copy opens
 * the source, creates the destination exclusively, moves the bytes with CopyRange and compares
 * sizes, and it removes the new file when a later step fails.
 */
#include "foundation/logging/log_utils.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/internal/file_copy.h"
#include "foundation/system/console_user.h"
#include "foundation/system/os_utils.h"
#include "foundation/system/user_file_access.h"

namespace zizi {
namespace {

bool FormatLocal(time_t when, const char* format, std::string& out) {
  struct tm local {};
  if (!localtime_r(&when, &local)) return false;
  char buffer[64];
  const size_t length = strftime(buffer, sizeof buffer, format, &local);
  // strftime returns 0 when the text does not fit; `out` then keeps its old value. A full stamp
  // such as "2024-05-06 07-08-09" needs 19 characters.
  if (length == 0) return false;
  out.assign(buffer, length);
  return true;
}

// Offset of the last component's first byte, after trailing slashes are
// ignored; `end` is where that component ends.
size_t LastComponent(const std::string& path, size_t* end) {
  // For "/a/b//" `stop` moves from 6 to 4, the search back from 3 finds the slash at 2, and the
  // component spans 3 to 4. "/" gives start == end == 1, which callers read as no component.
  size_t stop = path.size();
  while (stop > 1 && path[stop - 1] == '/') --stop;
  *end = stop;
  const size_t slash = path.rfind('/', stop == 0 ? 0 : stop - 1);
  return slash == std::string::npos ? 0 : slash + 1;
}

// Position of the dot that starts the last component's extension, or npos.
// A leading dot (".profile") is not an extension.
size_t ExtensionDot(const std::string& path) {
  size_t end = 0;
  const size_t start = LastComponent(path, &end);
  if (end <= start) return std::string::npos;
  const size_t dot = path.rfind('.', end - 1);
  // A dot before `start` belongs to a folder, one at `start` marks a hidden name, and one in last
  // place has no text after it.
  if (dot == std::string::npos || dot <= start || dot + 1 >= end) return std::string::npos;
  return dot;
}

}  // namespace

int getCurrentTime(timeval& out) { return gettimeofday(&out, nullptr); }

bool getOffSetDate(std::string& out, int days) {
  // The cast comes before the multiplication because from 24,856 days on the product no longer
  // fits a 32-bit int.
  const time_t when = time(nullptr) + static_cast<time_t>(days) * 86400;
  return FormatLocal(when, "%Y-%m-%d", out);
}

bool getDatetime(std::string& out) {
  return FormatLocal(time(nullptr), "%Y-%m-%d %H-%M-%S", out);
}

int getLogMessage(char* buffer, size_t size, const char* format, va_list* arguments) {
  if (!arguments || !buffer || size < 2 || !format) return 0;
  // The result is the length of the whole message, so it can exceed what the buffer holds. The
  // list is used up here; the caller must still call va_end.
  return vsnprintf(buffer, size - 1, format, *arguments);
}

std::string getStringFromInt(int value) { return std::to_string(value); }

bool getUserFolder(std::string& out) {
  VORERaruz::ConsoleUserInfo user;
  if (!VORERaruz::GetConsoleUser(user) || user.home.empty()) return false;
  out = user.home;
  return true;
}

bool getTempPath(std::string& out) {
  return VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, out);
}

bool changeFileExtension(std::string& path, const std::string& extension) {
  // Removal comes first, or "b.log" would become "b.log.trace". With an empty new extension only
  // the removal takes effect.
  if (!removeFileExtension(path)) return false;
  return addFileExtension(path, extension);
}

bool addFileExtension(std::string& path, const std::string& extension) {
  if (path.empty()) return false;
  if (extension.empty()) return true;
  size_t end = 0;
  LastComponent(path, &end);
  // Trailing slashes go first, so "/a/b/" with "log" becomes "/a/b.log" and not "/a/b/.log".
  path.resize(end);
  path += ".";
  path += extension;
  return true;
}

bool removeFileExtension(std::string& path) {
  if (path.empty()) return false;
  size_t end = 0;
  LastComponent(path, &end);
  path.resize(end);
  const size_t dot = ExtensionDot(path);
  if (dot != std::string::npos) path.resize(dot);
  return true;
}

bool getFileExtension(const std::string& path, std::string& extension) {
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos) return false;
  extension = path.substr(dot + 1);
  return true;
}

bool getLastComponentExtension(const std::string& path, std::string& extension) {
  const size_t dot = ExtensionDot(path);
  if (dot == std::string::npos) return false;
  size_t end = 0;
  LastComponent(path, &end);
  // For "/x/y.log/" the dot is at 4 and `end` is 8, so 3 characters from 5 give "log" without the
  // slash.
  extension = path.substr(dot + 1, end - dot - 1);
  return true;
}

bool appendPath(std::string& path, const std::string& component) {
  size_t start = 0;
  while (start < component.size() && component[start] == '/') ++start;
  // An empty path takes the component without its leading slashes and fails if nothing is left.
  if (path.empty()) {
    path = component.substr(start);
    return !path.empty();
  }
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (start == component.size()) return true;
  // Only the root still ends in a slash here, and it must not get a second one.
  if (path.back() != '/') path += '/';
  path.append(component, start, std::string::npos);
  return true;
}

bool removeLastPathComponent(std::string& path) {
  if (path.empty()) return false;
  size_t end = 0;
  const size_t start = LastComponent(path, &end);
  if (start == 0) {
    path = path[0] == '/' ? "/" : "";
    return true;
  }
  // Drops repeated separators but keeps the root slash: for "/a//b" `cut` goes from 4 to 2 and
  // leaves "/a".
  size_t cut = start;
  while (cut > 1 && path[cut - 1] == '/') --cut;
  path.resize(cut);
  return true;
}

bool getFilePathBaseName(const std::string& path, std::string& name) {
  name.clear();
  size_t end = 0;
  const size_t start = LastComponent(path, &end);
  if (end <= start) return false;
  name = path.substr(start, end - start);
  return !name.empty() && name != "/";
}

bool isFileName(const std::string& text) {
  // A std::string can hold a NUL, at which a system call given c_str() would stop and see a
  // shorter name.
  return !text.empty() && text.find('/') == std::string::npos && text != "." && text != ".." &&
         text.find('\0') == std::string::npos;
}

bool fileExistsAtPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool folderExitsAtPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

bool MakeFolders(const std::string& path) {
  if (path.empty()) return false;
  if (folderExitsAtPath(path)) return true;
  std::string parent = path;
  if (!removeLastPathComponent(parent)) return false;
  // Recurses upwards until a folder exists, so parents are made before children. "/" is its own
  // parent and "a" has an empty one; both end the recursion.
  if (!parent.empty() && parent != path && !MakeFolders(parent)) return false;
  // Another thread or process may create the folder after the check above. That counts as success,
  // but a plain file of that name does not.
  if (::mkdir(path.c_str(), 0755) != 0) return errno == EEXIST && folderExitsAtPath(path);
  // The umask may have taken bits away; never add any beyond 0755.
  ::chmod(path.c_str(), 0755);
  return true;
}

}  // namespace

bool createDirectoryPath(const std::string& path) {
  // `access` must live until MakeFolders has returned, since every folder is made under it.
  VORERaruz::ScopedUserFileAccess access(path);
  return access.usable() && MakeFolders(path);
}

bool getFileSize(const std::string& path, long long& size) {
  struct stat st {};
  if (path.empty() || ::lstat(path.c_str(), &st) != 0) return false;
  size = static_cast<long long>(st.st_size);
  return true;
}

bool utilGetCurrentOSVersion(int& major, int& minor, int& patch) {
  VORERaruz::OSUtils::OSVersion version;
  VORERaruz::OSUtils::GetCurrentOSVersion(version);
  major = static_cast<int>(version.major);
  minor = static_cast<int>(version.minor);
  patch = static_cast<int>(version.patch);
  return true;
}

bool copyContentOfFileToFile(const std::string& source, std::string& destination,
                             bool skipLinkCheck) {
  if (!skipLinkCheck && internal::ParentIsLink(destination)) return false;
  // O_NOFOLLOW makes the open fail when the source's last component is a link.
  velna::ScopedFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!in) return false;
  struct stat st {};
  // Checking the open descriptor ties the answer to the very file that will be read, even if the
  // path is replaced meanwhile.
  if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  VORERaruz::ScopedUserFileAccess access(destination);
  if (!access.usable()) return false;
  // May change `destination` to the name really used; the unlink below relies on that to remove
  // the right file.
  velna::ScopedFd out(internal::CreateUniquelyNamed(destination));
  if (!out) return false;
  off_t copied = 0;
  bool ok = internal::CopyRange(in.get(), out.get(), copied);
  struct stat written {};
  ok = ok && ::fstat(out.get(), &written) == 0 && written.st_size == copied;
  // close stands first so that it runs even after a failure, and its own error, which can report a
  // late write problem, fails the copy.
  ok = ::close(out.release()) == 0 && ok;
  if (!ok) ::unlink(destination.c_str());
  return ok;
}

bool appendTimeStampToFile(std::string& path) {
  std::string copy = path;
  std::string extension;
  // The extension must be read before it is cut off. "/logs/NX.log" is split into "/logs/NX" and
  // "log", and the stamp goes between them after a space.
  const bool hasExtension = getLastComponentExtension(path, extension);
  removeFileExtension(copy);
  std::string stamp;
  getDatetime(stamp);
  copy += " " + stamp;
  if (hasExtension) addFileExtension(copy, extension);
  path = copy;
  return true;
}

namespace internal {

bool CopyRange(int in, int out, off_t& copied) {
  char buffer[64 * 1024];
  for (;;) {
    // `copied` is both the running total and the offset for reading and writing, so the
    // descriptors' own positions are neither used nor moved. Callers start it at 0 for a whole
    // file.
    const ssize_t got = ::pread(in, buffer, sizeof buffer, copied);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (got == 0) return true;
    ssize_t done = 0;
    // pwrite may take only part of the data; the loop continues at the first unwritten byte.
    while (done < got) {
      const ssize_t put =
          ::pwrite(out, buffer + done, static_cast<size_t>(got - done), copied + done);
      if (put < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      // A write that accepts nothing would repeat forever, so it ends as a full disk.
      if (put == 0) {
        errno = ENOSPC;
        return false;
      }
      done += put;
    }
    copied += got;
  }
}

int CreateExclusive(const std::string& path) {
  // O_EXCL makes creation and the test for an existing name one step, so an existing file is never
  // opened or cut. The fchmod afterwards gives 0644 whatever the umask is.
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  ::fchmod(fd, 0644);
  return fd;
}

int CreateUniquelyNamed(std::string& path) {
  int fd = CreateExclusive(path);
  // Only a taken name leads to numbering; other errors, such as a missing folder, return at once
  // with errno kept.
  if (fd >= 0 || errno != EEXIST) return fd;
  std::string stem = path;
  std::string extension;
  const bool hasExtension = getLastComponentExtension(path, extension);
  removeFileExtension(stem);
  for (int n = 1; n <= 999; ++n) {
    // "a.tar.gz" is tried as "a.tar-1.gz", then "a.tar-2.gz", up to 999. `path` changes only when
    // a file was created.
    std::string candidate = stem + "-" + std::to_string(n);
    if (hasExtension) addFileExtension(candidate, extension);
    fd = CreateExclusive(candidate);
    if (fd >= 0) {
      path = candidate;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

bool ParentIsLink(const std::string& path) {
  std::string folder = path;
  // A bare name has no folder part to check and is accepted.
  if (!removeLastPathComponent(folder) || folder.empty()) return false;
  return VORERaruz::FileUtils::CheckFileType(folder, true) != 0;
}

}  // namespace internal
}  // namespace zizi
