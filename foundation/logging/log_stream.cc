#include "foundation/logging/log_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zizi {

bool LogStream::openAppend(const std::string& path, bool* created) {
  close();
  failed_ = false;
  *created = false;
  // O_NONBLOCK keeps a FIFO planted at the path from blocking the open; it
  // is refused below like any other file that is not a regular one.
  const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644);
    if (fd >= 0) *created = true;
    // Another process created it first: open theirs.
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags);
  }
  if (fd < 0) {
    failed_ = true;
    return false;
  }
  velna::ScopedFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    failed_ = true;
    return false;
  }
  const int current = ::fcntl(fd, F_GETFL);
  if (current >= 0) ::fcntl(fd, F_SETFL, current & ~O_NONBLOCK);
  fd_ = std::move(owned);
  return true;
}

bool LogStream::close() {
  if (!fd_.valid()) return true;
  const int fd = fd_.release();
  if (::close(fd) != 0) {
    failed_ = true;
    return false;
  }
  return true;
}

bool LogStream::write(std::string_view data) {
  if (!fd_.valid() || failed_) return false;
  while (!data.empty()) {
    const ssize_t written = ::write(fd_.get(), data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      failed_ = true;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

}  // namespace zizi
