#pragma once

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string>

#include "foundation/logging/log_level.h"

namespace zizi {

// A destination of log lines, filed with the logging core under its
// identifier. The core counts references; whoever creates a target deletes it
// after unregistering it.
//
// Threading: writeLog is called from every thread that logs; the reference
// count is guarded by its own mutex.
class LogTargetBase {
 public:
  explicit LogTargetBase(const char* identifier);
  virtual ~LogTargetBase();
  LogTargetBase(const LogTargetBase&) = delete;
  LogTargetBase& operator=(const LogTargetBase&) = delete;

  const std::string& getIdentifier() const { return identifier_; }

  void incrementRefCount();
  void decrementRefCount();
  int32_t getRefCount() const;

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

 protected:
  std::string identifier_;

 private:
  mutable std::mutex refMutex_;
  int32_t refCount_ = 0;
};

}  // namespace zizi
