#include "foundation/files/file_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/internal/file_utils_internal.h"

namespace {

constexpr char kCarriageReturnToken[] = ":x0D";

void ReplaceCarriageReturnTokens(std::string& text) {
  size_t at = 0;
  while ((at = text.find(kCarriageReturnToken, at)) != std::string::npos) {
    text.replace(at, sizeof(kCarriageReturnToken) - 1, "\r");
    at += 1;
  }
}

std::string Normalise(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  ReplaceCarriageReturnTokens(text);
  return text;
}

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

// Reads the entries of an open folder into `entries` as full paths.
bool ReadEntries(DIR* dir, const FilePath& path, std::vector<FilePath>& entries) {
  entries.clear();
  while (true) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) return errno == 0;
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    FilePath full(path);
    full.append(name);
    entries.push_back(full);
  }
}

// The walk of changePermissionsRecursively opens each folder without following
// a link, so a folder swapped for a link between the test and the open is
// not entered.
bool ListDirectoryNoFollow(const FilePath& path, std::vector<FilePath>& entries) {
  int fd = open(path.string().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  ScopedDir dir(fdopendir(fd));
  if (!dir) {
    close(fd);
    return false;
  }
  return ReadEntries(dir.get(), path, entries);
}

}  // namespace

FilePath::FilePath(const std::string& text) : path_(Normalise(text)) {}

FilePath& FilePath::append(const std::string& part) {
  std::string copy = part;
  ReplaceCarriageReturnTokens(copy);
  copy.erase(0, copy.find_first_not_of('/') == std::string::npos ? copy.size()
                                                                 : copy.find_first_not_of('/'));
  if (path_.empty()) path_ = currentDirectory().string();
  if (path_.empty() || path_.back() != '/') path_ += '/';
  path_ += copy;
  return *this;
}

FilePath FilePath::parent() const {
  if (path_.size() >= PATH_MAX) throw std::runtime_error("Unable to get path parent.");
  return FilePath(VORERaruz::file_utils_internal::Dirname(path_));
}

FilePath FilePath::currentDirectory() {
  char buffer[1025] = {};
  if (getcwd(buffer, 1024) == nullptr) return FilePath();
  return FilePath(buffer);
}

bool isDirectory(const FilePath& path, bool& result) {
  struct stat info {};
  if (lstat(path.string().c_str(), &info) != 0) return false;
  result = S_ISDIR(info.st_mode);
  return true;
}

bool listDirectory(const FilePath& path, std::vector<FilePath>& entries) {
  ScopedDir dir(opendir(path.string().c_str()));
  if (!dir) return false;
  return ReadEntries(dir.get(), path, entries);
}

bool changePermissionsRecursively(const FilePath& path, mode_t mode, bool recursive) {
  struct stat info {};
  if (lstat(path.string().c_str(), &info) != 0) return false;
  // A link has no permission bits of its own on Linux; changing it would
  // change its target, which may lie anywhere.
  if (S_ISLNK(info.st_mode)) return true;
  bool ok = fchmodat(AT_FDCWD, path.string().c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0;
  if (!recursive || !S_ISDIR(info.st_mode)) return ok;
  std::vector<FilePath> entries;
  if (!ListDirectoryNoFollow(path, entries) && entries.empty()) return ok;
  for (const FilePath& entry : entries) {
    bool entryOk = changePermissionsRecursively(entry, mode, true);
    ok = ok && entryOk;
  }
  return ok;
}

bool isPathOnCaseSensitiveVolume(bool& caseSensitive, const std::string& path) {
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  caseSensitive = false;
  return true;
}
