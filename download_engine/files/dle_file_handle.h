#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "download_engine/errors/download_error_info.h"
#include "foundation/base/clock.h"
#include "foundation/base/scoped_fd.h"

// The engine's file object: one existing file opened for update, read and
// written at byte offsets (pread/pwrite). Every failure leaves a type-1
// DownloadErrorInfo whose extended code is a file error code
// (file_error_codes.h).
//
// Threading: any thread may call any operation. Reads and writes at offsets
// run in parallel (they take the handle's lock shared); open and close take
// it exclusively, so a descriptor is never closed under a running write.
class DLEFileHandle {
 public:
  static constexpr int kOpenAttempts = 2;
  static constexpr int64_t kOpenRetryMillis = 500;
  // readToEnd never returns more than this many bytes.
  static constexpr uint64_t kDefaultReadLimit = 16 * 1024 * 1024;

  explicit DLEFileHandle(const velna::Clock& clock = velna::SystemClock());
  DLEFileHandle(const DLEFileHandle&) = delete;
  DLEFileHandle& operator=(const DLEFileHandle&) = delete;

  // Opens the existing regular file at `path` for reading and writing,
  // without following a link and without blocking: only a regular file of
  // the writer's (the thread's file-system user) with no other name is
  // taken; two attempts 500 ms apart (through the clock).
  [[nodiscard]] bool open(const std::string& path);

  // Writes all `length` bytes at `offset`.
  [[nodiscard]] bool writeAt(uint64_t offset, const void* bytes, size_t length);
  // Reads exactly `length` bytes at `offset`; a file that ends before fails.
  [[nodiscard]] bool readAt(uint64_t offset, void* buffer, size_t length);
  // Reads from `offset` to the end of the file (at most `limit` bytes; a
  // longer file fails).
  [[nodiscard]] bool readToEnd(uint64_t offset, std::string& out,
                               uint64_t limit = kDefaultReadLimit);

  // Makes the bytes written so far durable (fdatasync).
  [[nodiscard]] bool syncData();

  DownloadErrorInfo getLastError() const;
  bool close();
  bool isOpen() const;
  const std::string& path() const { return path_; }

 private:
  void setError(int error, uint64_t neededBytes, const std::string& message);
  void setMessage(const std::string& message);

  const velna::Clock& clock_;
  mutable std::shared_mutex fileMutex_;
  velna::ScopedFd fd_;
  std::string path_;
  mutable std::mutex errorMutex_;
  DownloadErrorInfo lastError_;
};
