/*
 * Turns archive names into paths that stay below a root folder, and creates the folders and files
 * there. A raw name is split and checked first; the resulting components go to MakeDirsBeneath and
 * JoinComponents, and CreateFileIn then makes the last one inside an opened folder. Folders are
 * reached by opens that refuse links, so a folder swapped for a link makes the open fail instead
 * of leading elsewhere. Causes of failure travel in errno, so a lookup made after a failed call
 * must not overwrite it. The only state shared between calls is the flag that openat2 is missing.
 */
#include "package_manager/extract/internal/safe_paths.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace velna::PackageDownloadManager::zip_internal {
namespace {

// Set once openat2 answered ENOSYS (kernels before 5.6).
std::atomic<bool> g_noOpenat2{false};

// Uses the raw system call, as the C library may have no wrapper. The zeroed `mode` matters: the
// kernel rejects a nonzero one when no file is to be created.
int Openat2(int dirFd, const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

// Makes one O_NOFOLLOW open per component, each relative to the folder opened before it. For
// "a//b/." it opens "a", then "b", and skips the empty and "." parts.
ScopedFd WalkDirs(int root, const std::string& relative) {
  ScopedFd current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return {};
  size_t start = 0;
  while (start < relative.size()) {
    size_t slash = relative.find('/', start);
    if (slash == std::string::npos) slash = relative.size();
    const std::string part = relative.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // The same code that openat2 gives for a path leaving the root. The walk is stricter: it
      // refuses even "a/../b", which would stay below.
      errno = EXDEV;
      return {};
    }
    ScopedFd next(
        ::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // O_PATH|O_NOFOLLOW opens the link itself; O_DIRECTORY then fails
      // with ENOTDIR. Report a link on the way as ELOOP, like openat2.
      const int saved = errno;
      struct stat st {};
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      } else {
        errno = saved;
      }
      return {};
    }
    current = std::move(next);
  }
  return current;
}

}  // namespace

const char* NameProblemText(NameProblem problem) {
  switch (problem) {
    case NameProblem::kNone:
      return "valid";
    case NameProblem::kEmpty:
      return "empty name";
    case NameProblem::kAbsolute:
      return "absolute path";
    case NameProblem::kTraversal:
      return "\"..\" component";
    case NameProblem::kNul:
      return "NUL byte in the name";
    case NameProblem::kTooLong:
      return "name longer than the system allows";
  }
  return "invalid name";
}

// After a problem `components` may still hold the parts in front of the bad one, so it is
// meaningful only with kNone.
NameProblem SplitEntryName(std::string_view name, size_t destinationLength,
                           std::vector<std::string>* components) {
  components->clear();
  if (name.empty()) return NameProblem::kEmpty;
  // The system calls take C strings, which end at the first NUL, so such a name would be created
  // in a shortened form that nobody checked.
  if (name.find('\0') != std::string_view::npos) return NameProblem::kNul;
  if (name.front() == '/') return NameProblem::kAbsolute;
  size_t total = destinationLength;
  size_t start = 0;
  // `<=` lets a name ending in "/" run one more round with an empty part, which is skipped; substr
  // at exactly size() is still valid.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return NameProblem::kTraversal;
    if (part.size() > NAME_MAX) return NameProblem::kTooLong;
    // Adds the "/" and the part: with a destination of 10 characters, "lib/a.so" brings the total
    // to 14, then 19. The limit test uses >= because PATH_MAX includes the terminating NUL.
    total += 1 + part.size();
    if (total >= PATH_MAX) return NameProblem::kTooLong;
    components->emplace_back(part);
  }
  // A name such as "./." gets this far with nothing left; it would mean the destination folder
  // itself.
  if (components->empty()) return NameProblem::kEmpty;
  return NameProblem::kNone;
}

// A `count` past the end is cut to the size. {"a","b","c"} with 2 gives "a/b", and 0 gives "",
// which OpenDirBeneath takes as the root.
std::string JoinComponents(const std::vector<std::string>& components, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < components.size(); ++i) {
    if (i) out += '/';
    out += components[i];
  }
  return out;
}

ScopedFd OpenDirBeneath(int root, const std::string& relative, bool allowOpenat2) {
  // Relaxed order is enough, since the flag guards no other data: a thread that misses the store
  // merely makes one more call that answers ENOSYS.
  if (allowOpenat2 && !g_noOpenat2.load(std::memory_order_relaxed)) {
    const char* path = relative.empty() ? "." : relative.c_str();
    int fd = Openat2(root, path, O_PATH | O_DIRECTORY | O_CLOEXEC,
                     RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd >= 0) return ScopedFd(fd);
    // Only a missing system call leads to the walk. Any other error, such as ELOOP or ENOENT, is
    // the final answer.
    if (errno != ENOSYS) return {};
    g_noOpenat2.store(true, std::memory_order_relaxed);
  }
  return WalkDirs(root, relative);
}

// Tries to open each folder before creating it, so existing ones need no mkdirat. Folders made
// before a failure are left in place.
bool MakeDirsBeneath(int root, const std::vector<std::string>& components, size_t count) {
  ScopedFd current(::openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current) return false;
  for (size_t i = 0; i < count && i < components.size(); ++i) {
    const char* part = components[i].c_str();
    ScopedFd next(::openat(current.get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno != ENOENT) {
        const int saved = errno;
        struct stat st {};
        if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          errno = ELOOP;
        } else {
          errno = saved;
        }
        return false;
      }
      // EEXIST is accepted because another thread or process may have made the name first; the
      // open that follows decides whether it is a real folder.
      if (::mkdirat(current.get(), part, 0775) != 0 && errno != EEXIST) return false;
      next.reset(::openat(current.get(), part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        if (errno == ENOTDIR) {
          struct stat st {};
          if (::fstatat(current.get(), part, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISLNK(st.st_mode)) {
            errno = ELOOP;
          }
        }
        return false;
      }
    }
    current = std::move(next);
  }
  return true;
}

ScopedFd CreateFileIn(int dirFd, const std::string& leaf) {
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  // O_EXCL lets this succeed only for a new name, so the usual case needs no lookup beforehand.
  ScopedFd fd(::openat(dirFd, leaf.c_str(), kCreate, 0644));
  if (fd || errno != EEXIST) return fd;
  struct stat st {};
  if (::fstatat(dirFd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return {};
  }
  // Truncating a file with several links would empty it under its other names too. It is unlinked
  // below instead, and the other names keep their content.
  if (S_ISREG(st.st_mode) && st.st_nlink == 1) {
    // Truncating in place keeps attributes an AppleDouble companion may
    // already have put on the file.
    // Without blocking: a FIFO put at the name after the look above is
    // refused (and replaced below), never waited on.
    fd.reset(::openat(dirFd, leaf.c_str(),
                      O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd) {
      struct stat now {};
      if (::fstat(fd.get(), &now) == 0 && S_ISREG(now.st_mode) && now.st_nlink == 1) return fd;
      fd.reset();
    }
  }
  // ENOENT means the name is already free. The last open demands a new file again, so a name taken
  // in between gives EEXIST instead of being written into.
  if (::unlinkat(dirFd, leaf.c_str(), 0) != 0 && errno != ENOENT) return {};
  return ScopedFd(::openat(dirFd, leaf.c_str(), kCreate, 0644));
}

// Follows the target on a stack that starts as the folder holding the link. For a link "a/b/l",
// the target "../../c" pops "b" and "a" and ends at "c", which is accepted; "../../../c" meets an
// empty stack and is refused.
bool LinkTargetStaysInside(const std::vector<std::string>& linkComponents,
                           std::string_view target,
                           const std::function<bool(const std::string&)>& isLink) {
  if (target.empty() || target.front() == '/') return false;
  if (target.find('\0') != std::string_view::npos) return false;
  if (target.size() >= PATH_MAX) return false;
  std::vector<std::string> stack(linkComponents.begin(), linkComponents.empty()
                                                             ? linkComponents.begin()
                                                             : linkComponents.end() - 1);
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= target.size()) {
    size_t slash = target.find('/', start);
    if (slash == std::string_view::npos) slash = target.size();
    std::string_view part = target.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    stack.emplace_back(parts[i]);
    const bool last = i + 1 == parts.size();
    // Popping for ".." is right only after real folders: behind a link, ".." leads to the parent
    // of the link's target, which the text does not show.
    if (!last && isLink(JoinComponents(stack, stack.size()))) return false;
  }
  return true;
}

bool IsTransientError(int error) {
  return error == EINTR || error == EAGAIN || error == EBUSY || error == ETXTBSY ||
         error == EMFILE || error == ENFILE || error == ENOMEM;
}

}  // namespace velna::PackageDownloadManager::zip_internal
