/*
 * Implements the normalised path value and the operations that list folders, test them and set
 * permissions through it. Constructing a FilePath normalises its text, while append extends it in
 * place. The permission walk calls itself for each entry that ListFolder returns, and link
 * handling differs between the functions, so the choice of stat or lstat matters.
 */
#include "foundation/files/file_path.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/internal/file_utils_internal.h"

namespace {

constexpr char kCarriageReturnToken[] = ":x0D";

void ReplaceCarriageReturnTokens(std::string& text) {
  size_t at = 0;
  while ((at = text.find(kCarriageReturnToken, at)) != std::string::npos) {
    // sizeof counts the closing NUL, so 4 characters are replaced: "a:x0Db" becomes "a", a
    // carriage return and "b", and the search goes on at "b".
    text.replace(at, sizeof(kCarriageReturnToken) - 1, "\r");
    at += 1;
  }
}

std::string Normalise(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  ReplaceCarriageReturnTokens(text);
  return text;
}

// listDirectory, and with `noFollow` a link at `path` is not entered.
bool ListFolder(const FilePath& path, bool noFollow, std::vector<FilePath>& entries) {
  velna::ScopedFd folder(open(
      path.string().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0)));
  if (!folder) return false;
  // Cleared only once the folder is open, so a failed open leaves the caller's list untouched.
  entries.clear();
  bool whole = false;
  for (const std::string& name : VORERaruz::EntriesOf(folder.get(), &whole)) {
    FilePath full(path);
    full.append(name);
    entries.push_back(full);
  }
  return whole;
}

}  // namespace

FilePath::FilePath(const std::string& text) : path_(Normalise(text)) {}

FilePath& FilePath::append(const std::string& part) {
  // Working on a copy also keeps the call correct when `part` refers to this path's own string.
  std::string copy = part;
  ReplaceCarriageReturnTokens(copy);
  // "//b" becomes "b"; a part made only of slashes becomes empty, so "/a" then ends up as "/a/".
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
  // A working folder that does not fit the buffer makes getcwd fail and gives an empty path.
  if (getcwd(buffer, 1024) == nullptr) return FilePath();
  return FilePath(buffer);
}

bool isDirectory(const FilePath& path, bool& result) {
  struct stat info {};
  // lstat examines the link itself, so a link to a folder gives `result` = false.
  if (lstat(path.string().c_str(), &info) != 0) return false;
  result = S_ISDIR(info.st_mode);
  return true;
}

bool listDirectory(const FilePath& path, std::vector<FilePath>& entries) {
  return ListFolder(path, false, entries);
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
  // Each folder is opened without following a link, so a folder swapped for
  // a link between the test and the open is not entered.
  if (!ListFolder(path, true, entries) && entries.empty()) return ok;
  for (const FilePath& entry : entries) {
    // The call stands on its own line because "ok && change(...)" would skip the remaining entries
    // after the first failure.
    bool entryOk = changePermissionsRecursively(entry, mode, true);
    ok = ok && entryOk;
  }
  return ok;
}

bool isPathOnCaseSensitiveVolume(bool& caseSensitive, const std::string& path) {
  struct stat info {};
  // stat follows links, so a dangling link counts as nothing there and leaves the flag as it was.
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  caseSensitive = false;
  return true;
}
