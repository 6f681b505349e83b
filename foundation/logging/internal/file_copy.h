#pragma once

#include <sys/types.h>

#include <string>

namespace zizi::internal {

// Copies bytes of `in` from offset `copied` up to its end into `out` (at the
// same offsets), checking every write; `copied` ends at the number of bytes
// now copied. False on a read or write error.
bool CopyRange(int in, int out, off_t& copied);

// Creates `path` exclusively (O_EXCL, O_NOFOLLOW, 0644) and hands it to the
// console user when running as root; -1 on failure (errno set).
int CreateExclusive(const std::string& path);

// Opens a new exclusive file at `path`, or at "<path without ext>-N.<ext>"
// (N = 1, 2, ...) when the name is taken; updates `path`. -1 on failure.
int CreateUniquelyNamed(std::string& path);

// Whether any folder above `path` is a symbolic link.
bool ParentIsLink(const std::string& path);

}  // namespace zizi::internal
