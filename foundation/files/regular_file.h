#pragma once

#include <cstddef>
#include <string>

#include "foundation/base/scoped_fd.h"

namespace velna {

// Opening and reading files that the installer takes as input (driver and
// suite descriptions, configuration, signatures, manifests). The open never
// blocks: a FIFO, a device or a socket in place of the file is refused after
// an O_NONBLOCK open instead of stalling the run, and only a regular file is
// read. Any thread may call these; nothing is shared.

// Flags that OpenRegularFile adds to O_RDONLY, O_NONBLOCK, O_NOCTTY and
// O_CLOEXEC.
inline constexpr int kRegularFileNoFollow = 1;  // O_NOFOLLOW: refuse a link at the name

// The open descriptor of the regular file at `path`, in blocking mode again;
// an invalid one, with `error` (when given) saying why, for a missing file,
// anything that is not a regular file, and a file larger than `maxBytes`
// (0: no bound).
ScopedFd OpenRegularFile(const std::string& path, size_t maxBytes, int options = 0,
                         std::string* error = nullptr);

// The whole content of the regular file at `path` when it holds at most
// `maxBytes` bytes (0: no bound). False, `out` unchanged and `error` set,
// otherwise; a file that grows past the bound while it is read is refused too.
[[nodiscard]] bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out,
                                   int options = 0, std::string* error = nullptr);

}  // namespace velna
