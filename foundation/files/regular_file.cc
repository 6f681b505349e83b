/*
 * Opens and reads input files without being stalled by special files and within a size bound.
 * OpenRegularFile judges the descriptor it has opened, not the path, so the file checked is the
 * file read. ReadRegularFile builds on it and collects the bytes separately, touching `out` only
 * on success.
 */
#include "foundation/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velna {
namespace {

void SetError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

std::string TooLarge(size_t maxBytes) {
  return "file larger than " + std::to_string(maxBytes) + " bytes";
}

}  // namespace

ScopedFd OpenRegularFile(const std::string& path, size_t maxBytes, int options,
                         std::string* error) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
  // below can refuse it.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (options & kRegularFileNoFollow) flags |= O_NOFOLLOW;
  ScopedFd fd(::open(path.c_str(), flags));
  if (!fd.valid()) {
    SetError(error, std::strerror(errno));
    return {};
  }
  struct stat info {};
  if (fstat(fd.get(), &info) != 0) {
    SetError(error, std::strerror(errno));
    return {};
  }
  if (!S_ISREG(info.st_mode)) {
    SetError(error, "not a regular file");
    return {};
  }
  if (maxBytes != 0 && static_cast<unsigned long long>(info.st_size) > maxBytes) {
    SetError(error, TooLarge(maxBytes));
    return {};
  }
  // Clears only O_NONBLOCK and keeps the other status flags.
  int status = fcntl(fd.get(), F_GETFL);
  if (status < 0 || fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    SetError(error, std::strerror(errno));
    return {};
  }
  return fd;
}

bool ReadRegularFile(const std::string& path, size_t maxBytes, std::string& out, int options,
                     std::string* error) {
  ScopedFd fd = OpenRegularFile(path, maxBytes, options, error);
  if (!fd.valid()) return false;
  std::string bytes;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      SetError(error, std::strerror(errno));
      return false;
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<size_t>(got));
    // The size seen at the open may be out of date, so the bound is applied again to what was
    // really read.
    if (maxBytes != 0 && bytes.size() > maxBytes) {
      SetError(error, TooLarge(maxBytes));
      return false;
    }
  }
  out = std::move(bytes);
  return true;
}

}  // namespace velna
