#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// File-system values of the volume helpers: a normalised path, the volume that
// holds a path, and a few operations over them. They live outside the
// VORERaruz namespace. Values belong to their caller; nothing is shared.

// A path string in normalised form: trailing "/" removed (a lone "/" stays)
// and every ":x0D" replaced by a carriage return.
class FilePath {
 public:
  FilePath() = default;
  FilePath(const std::string& text);  // NOLINT: converting on purpose
  FilePath(const FilePath&) = default;
  FilePath& operator=(const FilePath&) = default;
  ~FilePath() = default;

  const std::string& string() const { return path_; }

  // Joins `part` (leading "/" dropped) to this path with one "/" and returns
  // this path. An empty path first becomes the working folder. The result is
  // not normalised again.
  FilePath& append(const std::string& part);

  // The parent folder by dirname(3): "/a/b" gives "/a", "/a" and "/" give
  // "/", "a" gives ".". Throws std::runtime_error "Unable to get path parent."
  // when there is none.
  FilePath parent() const;

  // The working folder, or an empty path when it cannot be read.
  static FilePath currentDirectory();

 private:
  std::string path_;
};

// False when `path` cannot be examined; otherwise true and `result` = the
// path itself (never a link's target) is a folder.
bool isDirectory(const FilePath& path, bool& result);

// Full paths of the entries of the folder (not "." or ".."), in the order the
// file system gives them. False with `entries` untouched when the folder
// cannot be opened; false with the entries read so far when reading fails.
bool listDirectory(const FilePath& path, std::vector<FilePath>& entries);

// Sets the permission bits of `path`, and with `recursive` of everything below
// it, to `mode`. Symbolic links are never followed: a link is left as it is
// and the walk does not descend through it. A failure does not stop the walk;
// the result is true only when every change succeeded.
bool changePermissionsRecursively(const FilePath& path, mode_t mode, bool recursive);

// Linux volumes are treated as case-insensitive for the installer's checks
// (the checks exist for macOS volumes): true with `caseSensitive` = false when
// something exists at `path`, false (flag untouched) otherwise.
bool isPathOnCaseSensitiveVolume(bool& caseSensitive, const std::string& path);
