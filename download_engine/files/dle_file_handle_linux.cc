/*
 * Implements the file handle on a single descriptor with positioned reads and writes, which do not
 * use a shared file position and so can run in parallel. Opening and closing hold the file lock
 * exclusively, while the other operations hold it shared for their whole run. Failed system calls
 * go through setError, which turns the errno into a file error code and stores it under a separate
 * error lock. That lock is taken inside the file lock, and getLastError takes it alone.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "download_engine/engine_log.h"
#include "download_engine/errors/file_error_codes.h"
#include "download_engine/files/dle_file_handle.h"
#include "foundation/files/user_files.h"
#include "foundation/system/user_file_access.h"

namespace {
constexpr const char* kWriteFailed =
    "Failed to write the segment in the file which is to be downloaded";
constexpr const char* kNotInitialised = "file handler not initialized";
}  // namespace

DLEFileHandle::DLEFileHandle(const velna::Clock& clock) : clock_(clock) {}

// The exclusive lock is held across both attempts and the pause between them, so other operations
// on this handle wait until the open has finished.
bool DLEFileHandle::open(const std::string& path) {
  std::unique_lock<std::shared_mutex> lock(fileMutex_);
  // The earlier file is given up before the new one is tried; after a failed open the handle is
  // closed, not back on the old file.
  fd_.reset();
  path_ = path;
  int error = 0;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    // Without blocking: a FIFO or device at the name is refused below, never
    // waited on.
    velna::ScopedFd fd(
        ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Only a regular file of the writer's own with no other name: another
    // user's file at the name, or a second name someone made of a file
    // that lies elsewhere (a hard link), is never written.
    struct stat info;
    // `info` is filled only when this is true, so each later look at it must be guarded by
    // `opened`.
    const bool opened = fd && fstat(fd.get(), &info) == 0;
    if (opened && S_ISREG(info.st_mode) &&
        VORERaruz::IsOwnEntry(info, VORERaruz::FileSystemUid())) {
      fd_ = std::move(fd);
      return true;
    }
    // A failed open keeps its own errno, for example ELOOP for a symbolic link. A regular file
    // that fails the ownership test becomes EPERM and so kFileErrAccessDenied; anything else, such
    // as a FIFO or folder, becomes EINVAL and so kFileErrInvalidPath.
    error = !fd ? errno : opened && S_ISREG(info.st_mode) ? EPERM : EINVAL;
    if (attempt < kOpenAttempts) {
      dle::LogWarn("File handle for %s couldn't be initialised. Retrying now.", path.c_str());
      clock_.SleepMillis(kOpenRetryMillis);
    }
  }
  dle::LogError("Retry count: %d reached, but File handle for %s couldn't be initialised.",
                kOpenAttempts, path.c_str());
  // Uses the saved value because the logging and closing in between may have changed errno.
  setError(error, 0, strerror(error));
  return false;
}

bool DLEFileHandle::syncData() {
  std::shared_lock<std::shared_mutex> lock(fileMutex_);
  // There is no errno to translate here, so only the message is replaced; type and extended code
  // stay as the last failure left them.
  if (!fd_) {
    dle::LogWarn("%s", kNotInitialised);
    setMessage(kWriteFailed);
    return false;
  }
  while (fdatasync(fd_.get()) != 0) {
    if (errno == EINTR) continue;
    setError(errno, 0, kWriteFailed);
    return false;
  }
  return true;
}

bool DLEFileHandle::writeAt(uint64_t offset, const void* bytes, size_t length) {
  std::shared_lock<std::shared_mutex> lock(fileMutex_);
  if (!fd_) {
    dle::LogWarn("%s", kNotInitialised);
    setMessage(kWriteFailed);
    return false;
  }
  const auto* data = static_cast<const uint8_t*>(bytes);
  size_t done = 0;
  // pwrite may write less than asked, so the loop goes on from `done`. A length of 0 succeeds
  // without a system call, and after a failure the bytes already written stay in the file.
  while (done < length) {
    const ssize_t result =
        pwrite(fd_.get(), data + done, length - done, static_cast<off_t>(offset + done));
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) {
      // A result of 0 sets no errno, and retrying it could loop forever, so it is reported as a
      // full disk.
      const int error = result < 0 ? errno : ENOSPC;
      setError(error, length - done, kWriteFailed);
      return false;
    }
    done += static_cast<size_t>(result);
  }
  return true;
}

bool DLEFileHandle::readAt(uint64_t offset, void* buffer, size_t length) {
  std::shared_lock<std::shared_mutex> lock(fileMutex_);
  if (!fd_) {
    dle::LogWarn("%s", kNotInitialised);
    return false;
  }
  auto* data = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < length) {
    const ssize_t result =
        pread(fd_.get(), data + done, length - done, static_cast<off_t>(offset + done));
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) {
      setError(errno, 0, strerror(errno));
      return false;
    }
    if (result == 0) {
      // EINVAL makes an early end of file a kFileErrInvalidPath error. The start of `buffer` may
      // already have been overwritten by then.
      setError(EINVAL, 0, "The file ends before the bytes to read");
      return false;
    }
    done += static_cast<size_t>(result);
  }
  return true;
}

bool DLEFileHandle::readToEnd(uint64_t offset, std::string& out, uint64_t limit) {
  std::shared_lock<std::shared_mutex> lock(fileMutex_);
  if (!fd_) {
    dle::LogWarn("%s", kNotInitialised);
    return false;
  }
  struct stat info;
  if (fstat(fd_.get(), &info) != 0) {
    setError(errno, 0, strerror(errno));
    return false;
  }
  const uint64_t size = static_cast<uint64_t>(info.st_size);
  // An offset at or past the end gives 0 instead of wrapping round, and the call then succeeds
  // with an empty text. For a size of 21 and an offset of 14 the length is 7.
  const uint64_t length = size > offset ? size - offset : 0;
  if (length > limit) {
    setError(EFBIG, 0, "The file is larger than the engine reads");
    return false;
  }
  std::string text(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t result = pread(fd_.get(), text.data() + done, text.size() - done,
                                 static_cast<off_t>(offset + done));
    if (result < 0 && errno == EINTR) continue;
    if (result < 0) {
      setError(errno, 0, strerror(errno));
      return false;
    }
    if (result == 0) break;  // the file shrank meanwhile
    done += static_cast<size_t>(result);
  }
  // Cuts off the zero filler that was never read. `out` is assigned only after this, so a failed
  // call leaves it untouched.
  text.resize(done);
  out = std::move(text);
  return true;
}

DownloadErrorInfo DLEFileHandle::getLastError() const {
  std::lock_guard<std::mutex> lock(errorMutex_);
  return lastError_;
}

bool DLEFileHandle::close() {
  // Waits for running reads and writes to finish, so the descriptor number cannot be reused
  // beneath them.
  std::unique_lock<std::shared_mutex> lock(fileMutex_);
  fd_.reset();
  return true;
}

bool DLEFileHandle::isOpen() const {
  std::shared_lock<std::shared_mutex> lock(fileMutex_);
  return fd_.valid();
}

// Callers must hold fileMutex_, shared or exclusive, since path_ is read here. The code is worked
// out before errorMutex_ is taken, so a slow disk query does not hold up getLastError.
void DLEFileHandle::setError(int error, uint64_t neededBytes, const std::string& message) {
  const int64_t code = fileErrorCodeForErrno(error, path_, neededBytes);
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_.type = kErrFileSystem;
  lastError_.extendedCode = code;
  lastError_.message = message;
}

void DLEFileHandle::setMessage(const std::string& message) {
  std::lock_guard<std::mutex> lock(errorMutex_);
  lastError_.message = message;
}
