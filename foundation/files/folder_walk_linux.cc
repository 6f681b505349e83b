#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "foundation/files/folder_walk.h"

namespace VORERaruz {
namespace {

// As the kernel's own bound on links in one path.
constexpr int kMaxLinks = 40;

void SetWhy(std::string* why, std::string text) {
  if (why) *why = std::move(text);
}

// Says why the walk ends, with `error` in errno.
bool Fail(std::string* why, int error, const std::string& text) {
  SetWhy(why, text);
  errno = error;
  return false;
}

// Says why the walk ends, with errno as the failed call left it.
bool FailWithErrno(std::string* why, const std::string& before) {
  const int error = errno;
  return Fail(why, error, before + std::strerror(error));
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

// The text of the link open at `link` (O_PATH | O_NOFOLLOW).
std::string ReadLink(int link) {
  std::string text(4096, '\0');
  const ssize_t length = readlinkat(link, "", text.data(), text.size());
  if (length <= 0 || static_cast<size_t>(length) >= text.size()) return "";
  text.resize(static_cast<size_t>(length));
  return text;
}

// Takes the link `name` in `current`, open at `link` (of owner `owner`: the
// owner and the text come from that one open entry, whatever is put at the
// name meanwhile), as the rule allows: its text goes in front of `rest`, and
// an absolute one starts again at "/".
bool FollowLink(velna::ScopedFd& current, const std::string& name, int link, uid_t owner,
                LinkRule rule, int& links, std::deque<std::string>& rest, std::string* why) {
  if (rule == LinkRule::kFollowNone)
    return Fail(why, ELOOP, "the link " + name + " is not followed");
  if (rule == LinkRule::kFollowRootOnly && owner != 0) {
    return Fail(why, ELOOP,
                "the link " + name + " of user " + std::to_string(owner) + " is not followed");
  }
  const std::string target = ReadLink(link);
  if (++links > kMaxLinks || target.empty()) {
    return Fail(why, ELOOP, "the link " + name + " cannot be followed");
  }
  std::deque<std::string> pieces = Components(target);
  rest.insert(rest.begin(), pieces.begin(), pieces.end());
  if (target[0] == '/') current = OpenRoot();
  return true;
}

}  // namespace

bool WalkToFolder(const std::string& path, const WalkRules& rules, velna::ScopedFd& folder,
                  std::vector<std::string>& missing, std::string* why) {
  missing.clear();
  if (path.empty()) return Fail(why, ENOENT, "no path");
  std::deque<std::string> rest = Components(path);
  velna::ScopedFd current(path[0] == '/' ? OpenRoot().release()
                                         : open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid()) return FailWithErrno(why, "");
  int links = 0;
  bool made = false;
  while (!rest.empty()) {
    const std::string name = rest.front();
    rest.pop_front();
    if (made && (name == "." || name == "..")) {
      return Fail(why, EINVAL, "\"" + name + "\" after a missing folder");
    }
    if (name == ".") continue;
    // The entry itself, a link not followed: what is checked below is what
    // is then used.
    const auto openEntry = [&] {
      return velna::ScopedFd(
          openat(current.get(), name.c_str(),
                 O_PATH | O_NOFOLLOW | O_CLOEXEC | (name == ".." ? O_DIRECTORY : 0)));
    };
    velna::ScopedFd next = openEntry();
    if (!next.valid() && errno == ENOENT && rules.makeMissing) {
      if (mkdirat(current.get(), name.c_str(),
                  rest.empty() ? rules.lastMode : rules.folderMode) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        return FailWithErrno(why, "cannot make " + name + ": ");
      }
      next = openEntry();
    }
    struct stat info {};
    if (!next.valid() && errno == ENOENT && !rules.makeMissing) {
      missing.push_back(name);
      missing.insert(missing.end(), rest.begin(), rest.end());
      break;
    }
    // What cannot be looked at (a FUSE mount of another user refuses even
    // root) ends the walk with its own error.
    if (next.valid() && fstat(next.get(), &info) != 0) return FailWithErrno(why, name + ": ");
    if (next.valid() && S_ISLNK(info.st_mode)) {
      if (!FollowLink(current, name, next.get(), info.st_uid, rules.links, links, rest, why)) {
        return false;
      }
      continue;
    }
    if (next.valid() && !S_ISDIR(info.st_mode)) {
      next.reset();
      errno = ENOTDIR;
    }
    if (!next.valid()) return FailWithErrno(why, name + ": ");
    if (OnProc(next.get())) return Fail(why, EPERM, "it leads into /proc");
    if (rules.accept && !rules.accept(info, rest.empty())) {
      return Fail(why, EPERM, "the folder " + name + " is refused");
    }
    current = std::move(next);
  }
  folder = std::move(current);
  return true;
}

std::vector<std::string> EntriesOf(int folderFd, bool* whole) {
  std::vector<std::string> names;
  if (whole) *whole = false;
  const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(fd), closedir);
  if (!listing) {
    const int error = errno;
    close(fd);
    errno = error;
    return names;
  }
  errno = 0;
  while (const struct dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  if (whole) *whole = errno == 0;
  return names;
}

}  // namespace VORERaruz
