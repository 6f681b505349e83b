#pragma once

#include <string>
#include <vector>

namespace velna::testing {

// A fresh private folder (0700) under $TMPDIR or /tmp, removed with all its
// content when the object goes out of scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // path() + "/" + relative.
  std::string Path(const std::string& relative) const;

  // Writes `content` to the file at `relative` (creating its folders) and
  // returns its full path.
  std::string WriteFile(const std::string& relative, const std::string& content,
                        int mode = 0644) const;

 private:
  std::string path_;
};

// Removes a file or a folder tree without following symbolic links.
void RemoveTree(const std::string& path);

// Creates a folder and its parents (mode 0755 for new ones).
void MakeDirs(const std::string& path);

// The names in a folder ("." and ".." left out), sorted; empty when it
// cannot be read.
std::vector<std::string> FolderEntries(const std::string& path);

// The whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace velna::testing
