/*
 * Implements the store's helpers for strings, Base64, folders and paths on top of POSIX calls and
 * the shared folder lookup. Apart from a few that build on one another, they are independent: the
 * outcome is the bool, and text comes back through a reference. Folder creation works from the
 * outermost missing parent inwards and hands over only what it made itself. Where a failure is
 * logged, it goes through the store's logger, which is built on first use.
 */
#include "foundation/prefs_util/prefs_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/prefs_util/prefs_logger.h"
#include "foundation/system/console_user.h"

namespace {

constexpr char kComponent[] = "Native-Utils";
// fchown reads this value as "leave unchanged"; here, if either id has it, the handover is skipped
// altogether.
constexpr unsigned kNoId = static_cast<unsigned>(-1);

// Works on the text alone and ignores trailing and repeated slashes: in "/a//b/" it finds "b",
// then the slash before it, then the end of "a", and gives "/a". A bare name gives "." and "/"
// gives itself.
std::string ParentOf(const std::string& path) {
  size_t slash = path.find_last_not_of('/');
  if (slash == std::string::npos) return "/";
  slash = path.rfind('/', slash);
  if (slash == std::string::npos) return ".";
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Hands a folder this call created to its owner, through a descriptor opened
// without following links, so a link swapped in meanwhile is never changed.
bool HandOver(const char* path, unsigned owner, unsigned group, unsigned short mode) {
  velna::ScopedFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  if (fchown(fd.get(), owner, group) != 0) return false;
  // mkdir reduced the mode by the umask, so it is set again in full.
  return fchmod(fd.get(), mode) == 0;
}

}  // namespace

bool utilGetStringFromNativeString(const char* in, std::string& out) {
  out = in ? in : "";
  return true;
}

bool utilGetNativeStringFromString(const std::string& in, std::string& out) {
  out = in;
  return true;
}

bool utilGetNativeStringFromArray(const char* in, std::string& out) {
  out = in ? in : "";
  return true;
}

bool utilGetNativeStringFromInt(int value, std::string& out) {
  out = std::to_string(value);
  return true;
}

bool utilEncodeDataInBase64(const char* data, int length, std::string& out) {
  // Checked before `out` is touched, so a refused call leaves the text already there.
  if (data == nullptr || length <= 0) {
    velna::prefs::Logger::getInstance().logInfo(kComponent,
                                                "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Unsigned, because a signed char from 0x80 upwards would be sign-extended and spill into the
  // bits of its neighbours.
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  size_t size = static_cast<size_t>(length);
  // Four characters for each started group of three bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.reserve(out.size() + (size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < size; i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indices: "foo" gives 25, 38, 61 and 47, hence
    // "Zm9v".
    uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over. One fills two characters and two fill three, and "=" makes up
  // the four: "f" gives "Zg==", "fo" gives "Zm8=".
  if (i < size) {
    uint32_t n = bytes[i] << 16;
    if (i + 1 < size) n |= bytes[i + 1] << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < size ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return true;
}

bool utilCreateDirectoryPath(const std::string& path) {
  return utilCreateDirectoryPathWithAttributes(path.c_str(), kNoId, kNoId, 0775);
}

bool utilCreateDirectoryPathWithAttributes(const char* path, unsigned owner, unsigned group,
                                           unsigned short mode) {
  if (path == nullptr || *path == '\0') return false;
  struct stat info {};
  std::string parent = ParentOf(path);
  // Only a missing parent is made, so "a/b/c" creates "a", then "a/b", then itself. The recursion
  // ends at "/" and ".", which are their own parents.
  if (parent != path && lstat(parent.c_str(), &info) != 0 && errno == ENOENT) {
    (void)utilCreateDirectoryPathWithAttributes(parent.c_str(), owner, group, mode);
  }
  // lstat sees a link itself, so even a dangling one counts as existing and never gets as far as
  // the handover.
  if (lstat(path, &info) == 0) return true;  // existing paths are never changed
  if (mkdir(path, mode) != 0) return false;
  if (owner == kNoId || group == kNoId) return true;
  return HandOver(path, owner, group, mode);
}

bool utilFileExitsAtPath(const std::string& path) {
  struct stat info {};
  // stat follows links: a link to a folder counts as a folder, and a dangling link as nothing
  // there.
  return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

bool utilDeleteFileIfExitsAtPath(const std::string& path) {
  if (!utilFileExitsAtPath(path)) return true;
  if (unlink(path.c_str()) == 0) return true;
  // Saved at once, because the calls made for logging may overwrite errno.
  int error = errno;
  velna::prefs::Logger::getInstance().logFatal(
      kComponent, "Error in utilDeleteFileIfExitsAtPath %s. error %s", path.c_str(),
      std::strerror(error));
  return false;
}

bool util_getUserFolderPath(std::string& out) {
  VORERaruz::ConsoleUserInfo user;
  // When the lookup fails, `out` keeps what it held and the result is still true.
  if (VORERaruz::GetUserInfo(geteuid(), user)) out = user.home;
  return true;
}

bool utilGetUserFolderPath(std::string& out) {
  VORERaruz::ConsoleUserInfo user;
  if (!VORERaruz::GetConsoleUser(user)) return false;
  out = user.home;
  return true;
}

bool utilGetUserAppDataFolder(std::string& out) {
  std::string folder;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserAppSupportFolder,
                                              folder)) {
    velna::prefs::Logger::getInstance().logWarn(
        kComponent,
        "Failed in finding location information  in utilGetUserAppDataFolder error:%d", -1);
    return false;
  }
  out = folder;
  return true;
}

bool utilGetGXFPath(std::string& out) {
  std::string folder;
  if (!VORERaruz::FileUtils::GetDirectoryPath(2, folder)) return false;
  out = folder + "/Velna";
  return true;
}

bool utilIsDriveCaseSensitive(const std::string& path, bool& caseSensitive) {
  struct statfs info {};
  // The volume details are not used; the call only has to succeed before the flag is written.
  if (path.empty() || statfs(path.c_str(), &info) != 0) return false;
  caseSensitive = false;
  return true;
}

bool utilRemoveFileSpec(std::string& path) {
  if (path.empty()) return false;
  // A trailing slash counts as an empty last component, so "/a/" becomes "/a".
  size_t slash = path.rfind('/');
  std::string before = path;
  if (slash == std::string::npos) {
    path.clear();
  } else if (slash == 0) {
    path = "/";
  } else {
    path.erase(slash);
  }
  // "/" is rewritten to itself, so comparing with the old text makes it report that nothing was
  // removed.
  return path != before;
}
