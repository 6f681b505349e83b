#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include "foundation/files/folder_walk.h"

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
  if (rule == LinkRule::kFollowRootOnly && owner != 0) {
    SetWhy(why, "the link " + name + " of user " + std::to_string(owner) + " is not followed");
    return false;
  }
  const std::string target = ReadLink(link);
  if (++links > kMaxLinks || target.empty()) {
    SetWhy(why, "the link " + name + " cannot be followed");
    return false;
  }
  std::deque<std::string> pieces = Components(target);
  rest.insert(rest.begin(), pieces.begin(), pieces.end());
  if (target[0] == '/') current = OpenRoot();
  return true;
}

}  // namespace

bool WalkToFolder(const std::string& path, LinkRule rule, velna::ScopedFd& folder,
                  std::vector<std::string>& missing, std::string* why) {
  missing.clear();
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
    // The entry itself, a link not followed: what is checked below is what
    // is then used.
    velna::ScopedFd next(
        openat(current.get(), name.c_str(),
               O_PATH | O_NOFOLLOW | O_CLOEXEC | (name == ".." ? O_DIRECTORY : 0)));
    struct stat info {};
    if (!next.valid() && errno == ENOENT) {
      missing.push_back(name);
      missing.insert(missing.end(), rest.begin(), rest.end());
      break;
    }
    if (next.valid() && fstat(next.get(), &info) == 0 && S_ISLNK(info.st_mode)) {
      if (!FollowLink(current, name, next.get(), info.st_uid, rule, links, rest, why)) {
        return false;
      }
      continue;
    }
    if (next.valid() && !S_ISDIR(info.st_mode)) {
      next.reset();
      errno = ENOTDIR;
    }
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
  folder = std::move(current);
  return true;
}

}  // namespace VORERaruz
