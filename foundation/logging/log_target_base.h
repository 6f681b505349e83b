#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "foundation/logging/log_level.h"
#include "foundation/logging/log_stream.h"

namespace zizi {

// A header block: `begin`, one line per field (label + value, labels in byte
// order) and `end`. With `merge` set, a block handed to logHeader is merged
// into the target's stored header instead of being written once as given.
struct stLogHeader {
  std::string begin;
  std::map<std::string, std::string> fields;
  std::string end;
  bool merge = false;
};

// A destination of log lines, filed with the logging core under its
// identifier. The core counts references; whoever creates a target deletes it
// after unregistering it.
//
// A target has a file: setLogFile chooses it (a bare name in a folder, by
// default the console user's log folder + "/Vorella/ZEP"), setLogLevel sets
// the threshold, which marker files in the console user's log folder can
// lower ("<log name>.trace" or "tvh.trace": 10; "<log name>.debug" or
// "tvh.debug": 20).
//
// Threading: writeLog is called from every thread that logs. The stream and
// the file fields are guarded by streamMutex_; the level is atomic; the
// reference count has its own mutex.
class LogTargetBase {
 public:
  explicit LogTargetBase(const char* identifier);
  virtual ~LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  const std::string& getIdentifier() const { return identifier_; }
  // False, and no change, for null.
  bool setIdentifier(const char* identifier);

  // Chooses the log file `fileName` (a bare name; null or empty keeps the
  // current one) in `folder` (null or empty: the default folder, created
  // when missing). Creates the file, or moves the open log to it when the
  // target is registered. False when the name has a folder part or the file
  // cannot be opened; registration is then refused until a later call
  // succeeds.
  bool setLogFile(const char* fileName, const char* folder);

  // Sets the level, then applies the marker files (see above).
  void setLogLevel(int level);
  int getLogLevel() const { return logLevel_.load(std::memory_order_relaxed); }

  const std::string& getFileName() const { return fileName_; }
  const std::string& getFilePath() const { return filePath_; }
  bool isFileReady() const { return fileReady_; }
  bool isRegistered() const { return registered_; }
  const std::string& separator() const { return separator_; }

  void incrementRefCount();
  void decrementRefCount();
  int32_t getRefCount() const;

  // Opens filePath on `stream` for appending. The caller holds streamMutex_.
  virtual bool SetStreamHandle(LogStream& stream);

  // Prepares for writing; false refuses the registration.
  virtual bool onRegisterTarget() = 0;
  // Releases the file and locks.
  virtual bool onUnregisterTarget() = 0;

  // Writes one line. `arguments` may be null: `format` is then the finished
  // message. The target must not consume the caller's list (copy it first).
  // `time` is milliseconds since 1970 UTC, 0 meaning now.
  virtual bool writeLog(int level, const char* sessionId, const char* domain,
                        const char* subDomain, const char* component, const char* tag,
                        const char* detail, const char* format, va_list* arguments,
                        uint64_t time, bool useLock) = 0;

  // Writes a header block (null: the stored one). With useLock false the
  // caller already holds the target's locks.
  virtual void logHeader(int level, const char* sessionId, const char* domain,
                         const char* subDomain, const char* component,
                         const stLogHeader* header, bool useLock);

 protected:
  std::string identifier_;
  const std::string separator_ = " | ";
  std::string fileName_ = "ZIZI.log";
  std::string filePath_;
  std::atomic<int> logLevel_{LOG_LEVEL_INFO};
  LogStream stream_;
  bool fileReady_ = true;
  bool registered_ = false;
  // Guards stream_, filePath_, fileName_ and the writing state of subclasses.
  std::mutex streamMutex_;

 private:
  mutable std::mutex refMutex_;
  int32_t refCount_ = 0;
};

}  // namespace zizi
