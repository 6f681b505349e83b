#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/regular_file.h"
#include "foundation/files/user_files.h"
#include "foundation/system/user_file_access.h"

namespace VORERaruz {
namespace {

// As the kernel's own bound on links in one path.
constexpr int kMaxLinks = 40;

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) pieces.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool OnProc(int fd) {
  struct statfs volume {};
  return fstatfs(fd, &volume) == 0 && volume.f_type == PROC_SUPER_MAGIC;
}

velna::ScopedFd OpenRoot() {
  return velna::ScopedFd(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::string ReadLinkAt(int folder, const std::string& name) {
  std::string text(4096, '\0');
  const ssize_t length = readlinkat(folder, name.c_str(), text.data(), text.size());
  if (length <= 0 || static_cast<size_t>(length) >= text.size()) return "";
  text.resize(static_cast<size_t>(length));
  return text;
}

// Walks `path` as described at LinkRule. `deepest` is the folder the walk
// reached: the path's own when `complete`, else the deepest one that
// exists on its way.
bool WalkFolder(const std::string& path, LinkRule rule, velna::ScopedFd& deepest,
                bool& complete, std::string* why) {
  if (path.empty()) {
    SetWhy(why, "no path");
    return false;
  }
  std::deque<std::string> rest = Components(path);
  velna::ScopedFd current(path[0] == '/' ? OpenRoot().release()
                                         : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) {
    SetWhy(why, std::strerror(errno));
    return false;
  }
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (name == ".") continue;
    if (name != "..") {
      struct stat info {};
      if (fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) {
          SetWhy(why, name + ": " + std::strerror(errno));
          return false;
        }
        deepest = std::move(current);
        complete = false;
        return true;
      }
      if (S_ISLNK(info.st_mode)) {
        if (rule == LinkRule::kFollowRootOnly && info.st_uid != 0) {
          SetWhy(why, "the link " + name + " of user " + std::to_string(info.st_uid) +
                          " is not followed");
          return false;
        }
        const std::string target = ReadLinkAt(current.get(), name);
        if (++links > kMaxLinks || target.empty()) {
          SetWhy(why, "the link " + name + " cannot be followed");
          return false;
        }
        std::deque<std::string> pieces = Components(target);
        rest.insert(rest.begin(), pieces.begin(), pieces.end());
        if (target[0] == '/') current = OpenRoot();
        continue;
      }
    }
    velna::ScopedFd next(
        openat(current.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      SetWhy(why, name + ": " + std::strerror(errno));
      return false;
    }
    if (OnProc(next.get())) {
      SetWhy(why, "it leads into /proc");
      return false;
    }
    current = std::move(next);
  }
  deepest = std::move(current);
  complete = true;
  return true;
}

// Reads `path` within `asUser`'s scope, as ReadUserFile describes.
bool ReadAs(const ScopedUserFileAccess& asUser, const std::string& path, size_t maxBytes,
            std::string& out, std::string* error) {
  if (!asUser.usable()) {
    SetWhy(error, "the file cannot be read as its user");
    return false;
  }
  return velna::ReadRegularFile(path, maxBytes, out, velna::kRegularFileNoFollow, error);
}

}  // namespace

bool ReadUserFile(const ConsoleUserInfo& user, const std::string& path, size_t maxBytes,
                  std::string& out, std::string* error) {
  ScopedUserFileAccess asUser(user);
  return ReadAs(asUser, path, maxBytes, out, error);
}

bool ReadConsoleUserFile(const std::string& path, size_t maxBytes, std::string& out,
                         std::string* error) {
  ScopedUserFileAccess asUser(ScopedUserFileAccess::kConsoleUser);
  return ReadAs(asUser, path, maxBytes, out, error);
}

bool IsReachableFolder(const std::string& path, std::string* why) {
  velna::ScopedFd folder;
  bool complete = false;
  return WalkFolder(path, LinkRule::kFollowAny, folder, complete, why);
}

bool IsUsersOwnFolder(const ConsoleUserInfo& user, const std::string& path, std::string* why) {
  ScopedUserFileAccess asUser(user);
  if (!asUser.usable()) {
    SetWhy(why, "the folder cannot be reached as its user");
    return false;
  }
  velna::ScopedFd folder;
  bool complete = false;
  if (!WalkFolder(path, LinkRule::kFollowRootOnly, folder, complete, why)) return false;
  struct stat info {};
  if (fstat(folder.get(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    SetWhy(why, "not a folder");
    return false;
  }
  const std::string which = complete ? "it" : "the deepest folder of it that exists";
  if (info.st_uid != user.uid) {
    SetWhy(why, which + " belongs to user " + std::to_string(info.st_uid));
    return false;
  }
  if ((info.st_mode & S_IWUSR) == 0) {
    SetWhy(why, which + " cannot be written by its owner");
    return false;
  }
  return true;
}

}  // namespace VORERaruz
