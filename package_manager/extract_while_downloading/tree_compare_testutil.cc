/*
 * Walks two folder trees in step and describes the first difference in words, or returns an empty
 * string. Compare() handles one pair of paths, going from cheap checks to costly ones, and calls
 * itself for each name in a folder. It works with lstat, readlink and the l-variants of the
 * attribute calls, so a link is compared as a link and never followed.
 */
#include "package_manager/extract_while_downloading/tree_compare_testutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>
#include <set>

#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager::testing_support {
namespace {

// The set sorts the names, so the same two trees give the same first difference whatever order
// readdir returns. A folder that can't be opened yields no names.
std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (struct dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.insert(name);
    }
    closedir(dir);
  }
  return names;
}

std::string LinkText(const std::string& path) {
  char buffer[4096];
  ssize_t length = readlink(path.c_str(), buffer, sizeof buffer);
  // readlink adds no terminating NUL, so the length it returns bounds the text.
  return length < 0 ? std::string() : std::string(buffer, static_cast<size_t>(length));
}

// The extended attributes of `path` (not following a link), by name.
std::map<std::string, std::string> Attributes(const std::string& path) {
  std::map<std::string, std::string> attributes;
  std::string names(65536, '\0');
  const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
  if (length <= 0) return attributes;
  names.resize(static_cast<size_t>(length));
  // The list is a run of NUL-terminated names: for "user.a" and "user.b", `at` goes 0, 7, 14 and
  // stops at the size.
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    std::string value(65536, '\0');
    const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    value.resize(size < 0 ? 0 : static_cast<size_t>(size));
    attributes[name] = value;
  }
  return attributes;
}

std::string Compare(const std::string& expected, const std::string& actual,
                    const std::string& relative) {
  struct stat a {};
  struct stat b {};
  if (lstat(expected.c_str(), &a) != 0) return "missing in the reference: " + relative;
  if (lstat(actual.c_str(), &b) != 0) return "missing: " + relative;
  if ((a.st_mode & S_IFMT) != (b.st_mode & S_IFMT)) return "kind differs: " + relative;
  // Links return here, before the mode and attribute checks, and only their text counts; a
  // dangling link compares like any other.
  if (S_ISLNK(a.st_mode)) {
    return LinkText(expected) == LinkText(actual) ? "" : "link target differs: " + relative;
  }
  if ((a.st_mode & 07777) != (b.st_mode & 07777)) return "mode differs: " + relative;
  if (Attributes(expected) != Attributes(actual)) {
    return "extended attributes differ: " + relative;
  }
  if (S_ISREG(a.st_mode)) {
    return velna::testing::ReadFile(expected) == velna::testing::ReadFile(actual)
               ? ""
               : "content differs: " + relative;
  }
  // Regular files have returned by now. Equal name sets mean that each name below exists on both
  // sides.
  std::set<std::string> names = Names(expected);
  if (names != Names(actual)) return "entries differ in: " + relative;
  for (const std::string& name : names) {
    std::string difference =
        Compare(expected + "/" + name, actual + "/" + name, relative + "/" + name);
    if (!difference.empty()) return difference;
  }
  return "";
}

}  // namespace

std::string CompareTrees(const std::string& expected, const std::string& actual) {
  return Compare(expected, actual, ".");
}

}  // namespace velna::PackageDownloadManager::testing_support
