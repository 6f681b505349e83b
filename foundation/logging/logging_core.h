#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/logging/log_target_base.h"

namespace zizi {

// The process-wide registry of log targets, keyed by target identifier. It
// holds references only: destroying the core deletes no target.
//
// Threading: any thread may log while another registers or unregisters; the
// map is guarded by a reader-writer lock that is not held across writes of
// other identifiers' targets.
// A reader-writer lock that lets a waiting writer in before new readers, so
// that registering a target cannot starve while other threads log without
// pause. Readers must not nest.
class WriterFirstSharedMutex {
 public:
  WriterFirstSharedMutex();
  ~WriterFirstSharedMutex();
  WriterFirstSharedMutex(const WriterFirstSharedMutex&) = delete;
  WriterFirstSharedMutex& operator=(const WriterFirstSharedMutex&) = delete;

  void lock() { pthread_rwlock_wrlock(&lock_); }
  void unlock() { pthread_rwlock_unlock(&lock_); }
  void lock_shared() { pthread_rwlock_rdlock(&lock_); }
  void unlock_shared() { pthread_rwlock_unlock(&lock_); }

 private:
  pthread_rwlock_t lock_;
};

class LoggingCore {
 public:
  static LoggingCore& getInstance();

  bool registerTarget(LogTargetBase* target);
  bool unregisterTarget(LogTargetBase* target);

  // Hands the call to every target filed under `targetIdentifier`, in
  // registration order, each with its own copy of `arguments`.
  void log(const char* targetIdentifier, int level, const char* sessionId, const char* domain,
           const char* subDomain, const char* component, const char* tag, const char* detail,
           const char* format, va_list arguments, uint64_t time);

  // Same, with a finished message: the text is written unchanged.
  void log(const char* targetIdentifier, int level, const char* sessionId, const char* domain,
           const char* subDomain, const char* component, const char* tag, const char* detail,
           const char* message, uint64_t time);

  // The process id in decimal.
  static std::string generateSessionId();

 private:
  LoggingCore() = default;
  void dispatch(const char* targetIdentifier, int level, const char* sessionId,
                const char* domain, const char* subDomain, const char* component,
                const char* tag, const char* detail, const char* format, va_list* arguments,
                uint64_t time);

  WriterFirstSharedMutex mapMutex_;
  std::map<std::string, std::vector<LogTargetBase*>> targets_;
};

}  // namespace zizi
