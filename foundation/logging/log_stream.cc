#include "foundation/logging/log_stream.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <ctime>

namespace zizi {
namespace {

// How long a log that is not ours to open yet is looked at again: 2 s.
constexpr int kAccessRetries = 200;
constexpr useconds_t kAccessRetryMicros = 10'000;

// Whether `path` belongs to another user and was created or handed over in
// the last few seconds, so that it may yet become ours.
bool RecentlyMadeByAnother(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid() &&
         ::time(nullptr) - st.st_ctime <= 5;
}

}  // namespace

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
  // The elevated copy creates a shared log as root and hands it to the
  // console user right after; the user's process that finds it in between
  // looks again for a moment before giving up. An older file of another
  // user is refused at once.
  for (int attempt = 0;
       fd < 0 && errno == EACCES && attempt < kAccessRetries && RecentlyMadeByAnother(path);
       ++attempt) {
    ::usleep(kAccessRetryMicros);
    fd = ::open(path.c_str(), flags);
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

bool LogStream::write(std::string_view data, std::string_view tail) {
  if (!fd_.valid() || failed_) return false;
  struct iovec parts[2] = {{const_cast<char*>(data.data()), data.size()},
                           {const_cast<char*>(tail.data()), tail.size()}};
  const ssize_t written = ::writev(fd_.get(), parts, 2);
  if (written == static_cast<ssize_t>(data.size() + tail.size())) return true;
  if (written < 0 && errno != EINTR) {
    failed_ = true;
    return false;
  }
  // Interrupted or short: finish what is left piece by piece.
  size_t done = written < 0 ? 0 : static_cast<size_t>(written);
  if (done < data.size()) {
    if (!write(data.substr(done))) return false;
    done = data.size();
  }
  return write(tail.substr(done - data.size()));
}

}  // namespace zizi
