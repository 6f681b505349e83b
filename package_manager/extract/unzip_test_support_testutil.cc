/*
 * Reads a directory tree back into a sorted map of strings, so that two trees can be compared with
 * one equality check. Snapshot starts the recursive Walk with an empty relative path, and Walk
 * adds one value per item and descends into folders. Items are examined with lstat, so a link is
 * recorded by its target text and not followed.
 */
#include "package_manager/extract/unzip_test_support_testutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "testing/temp_dir.h"

namespace velna::PackageDownloadManager::testing {
namespace {

void Walk(const std::string& root, const std::string& relative,
          std::map<std::string, std::string>* out) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(path.c_str());
  // A folder that cannot be opened adds no items below it.
  if (!dir) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Closed before the recursion, so a deep tree holds one directory handle at a time.
  closedir(dir);
  for (const std::string& name : names) {
    const std::string rel = relative.empty() ? name : relative + "/" + name;
    const std::string full = root + "/" + rel;
    struct stat st {};
    if (lstat(full.c_str(), &st) != 0) continue;
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    if (S_ISDIR(st.st_mode)) {
      (*out)[rel] = std::string("d ") + mode;
      Walk(root, rel, out);
    } else if (S_ISLNK(st.st_mode)) {
      (*out)[rel] = "l " + LinkText(full);
    } else {
      (*out)[rel] = std::string("f ") + mode + " " + velna::testing::ReadFile(full);
    }
  }
}

}  // namespace

int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

bool ExistsNoFollow(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

std::string LinkText(const std::string& path) {
  char buffer[4096];
  // readlink writes no terminating NUL, so the string is built from the returned length; failure
  // gives an empty string.
  ssize_t n = readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string() : std::string(buffer, static_cast<size_t>(n));
}

std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  Walk(root, "", &out);
  return out;
}

}  // namespace velna::PackageDownloadManager::testing
