#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/binary_lock.h"
#include "foundation/logging/log_target_base.h"

namespace zizi {

// The log file target: one line per call, eleven fields joined by " | ":
//   time | [LEVEL] | session | domain | sub-domain | component | tag |
//   detail | thread id | effective uid | message
// Lines are written and flushed at once (one write(2) each). Credentials in
// XML elements, JSON members and --key=value arguments are masked, and a
// message carrying a sign-in token is replaced as a whole. The file is
// shared with other processes through a BinaryLock on its path; it is
// rotated by size (copy, then truncate) with a header block after each
// rotation, and old rotated copies are removed.
//
// Threading: writeLog may be called from any thread; writers of one target
// are serialised by its mutex, writers of other processes by the lock. When
// the lock cannot be had within its bound, the line is still written (an
// append of one line is whole on its own) and later lines wait only briefly
// until the lock is free again.
class LogTargetDefault : public LogTargetBase {
 public:
  static constexpr int kLockProjectId = 11;
  static constexpr size_t kMessageBufferSize = 4096;
  static constexpr int64_t kSegmentCheckInterval = 900;  // seconds of log time

  explicit LogTargetDefault(const char* identifier);
  ~LogTargetDefault() override;

  // filePath = the console user's log folder joined with `name`; false when
  // the folder cannot be found or made.
  bool SetStreamPath(const std::string& name);
  bool SetStreamHandle(LogStream& stream) override;
  bool onRegisterTarget() override;
  bool onUnregisterTarget() override;
  bool writeLog(int level, const char* sessionId, const char* domain, const char* subDomain,
                const char* component, const char* tag, const char* detail, const char* format,
                va_list* arguments, uint64_t time, bool useLock) override;
  void logHeader(int level, const char* sessionId, const char* domain, const char* subDomain,
                 const char* component, const stLogHeader* header, bool useLock) override;
  // Writes the text and a newline in one write.
  virtual void WriteStream(const std::string& text);

  // Builds one line (without the newline) into `out`.
  void formatLog(uint64_t time, int level, const char* sessionId, const char* domain,
                 const char* subDomain, const char* component, const char* tag,
                 const char* detail, const char* message, std::string& out);

  // "%x %X:<milliseconds>" of `time` (ms since 1970; 0 = now); sets lastLineTime.
  void getTimeStr(uint64_t time, std::string& out);
  // The calling thread's kernel thread id in decimal.
  static const std::string& getCurrentThreadID();

  // Masks credentials of `message` into `text` (see log_masking.h).
  void hideDataOfXMLTag(const std::string& message, std::string& text) const;

  // Size check and rotation; the caller holds the target's locks.
  bool SegmentLogFile();
  // Empties the live file.
  bool cleanFile();
  // Removes this log's rotated copies older than `days` days.
  void removeLogFilesExceptLastN(int days);

  // How long a writer waits for another process's lock before it writes
  // without it (and from then on waits only briefly until the lock is free).
  void setLockWaitBound(std::chrono::milliseconds bound) { lockWaitBound_ = bound; }

  const stLogHeader& header() const { return header_; }
  bool headerPending() const { return headerPending_; }
  const std::vector<std::string>& xmlTagNames() const { return xmlTagNames_; }
  bool hasLock() const { return lock_ != nullptr && lock_->attached(); }

 protected:
  void initializeXMLTagNameList();
  void initializeHeader();

 private:
  // Takes the cross-process lock for one line; false when writing without it.
  bool AcquireFileLock();
  void ReleaseFileLock();

  std::unique_ptr<BinaryLock> lock_;
  stLogHeader header_;
  bool headerPending_ = false;
  bool threadIdAvailable_ = true;
  int64_t lastSegmentCheck_ = 0;
  int64_t lastLineTime_ = 0;
  std::vector<std::string> xmlTagNames_;
  std::chrono::milliseconds lockWaitBound_ = BinaryLock::kDefaultWaitBound;
  bool lockUnavailable_ = false;
  // Cache of the formatted second of the time stamp.
  time_t cachedSecond_ = -1;
  std::string cachedStamp_;
  // The process never changes its effective uid while logging; asking the
  // kernel once per line would cost a system call per line.
  std::string euid_;
};

// Byte size at which a log of `level` is rotated.
int64_t LogSizeLimit(int level);

}  // namespace zizi
