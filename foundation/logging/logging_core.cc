/*
 * Keeps the registered targets by identifier and hands each log line to all targets filed under
 * the one it names. Logging holds the map lock shared for the whole delivery, while registering
 * and unregistering take it exclusively. A target is therefore out of use by dispatch once its
 * removal has the lock, and its closing hook can run after that. Each filed target accounts for
 * one reference.
 */
#include "foundation/logging/logging_core.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>

namespace zizi {

WriterFirstSharedMutex::WriterFirstSharedMutex() {
  pthread_rwlockattr_t attributes;
  pthread_rwlockattr_init(&attributes);
  // With this kind a waiting writer holds back new readers, so steady logging cannot starve a
  // registration. In return, a thread that holds the shared side must not take it again, or it can
  // deadlock with a waiting writer.
  pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attributes);
  pthread_rwlockattr_destroy(&attributes);
}

WriterFirstSharedMutex::~WriterFirstSharedMutex() { pthread_rwlock_destroy(&lock_); }

LoggingCore& LoggingCore::getInstance() {
  // Never destroyed: threads that outlive main may still log.
  static LoggingCore* core = new LoggingCore();
  return *core;
}

bool LoggingCore::registerTarget(LogTargetBase* target) {
  if (!target) return false;
  // The hook runs before the lock is taken, and a refusal leaves the map unchanged. It also runs
  // when the target turns out to be filed already.
  if (!target->onRegisterTarget()) return false;
  std::unique_lock<WriterFirstSharedMutex> lock(mapMutex_);
  auto& list = targets_[target->getIdentifier()];
  // A repeated registration succeeds without a second entry or reference, so one unregisterTarget
  // undoes it.
  if (std::find(list.begin(), list.end(), target) != list.end()) return true;
  target->incrementRefCount();
  list.push_back(target);
  return true;
}

bool LoggingCore::unregisterTarget(LogTargetBase* target) {
  if (!target) return false;
  std::unique_lock<WriterFirstSharedMutex> lock(mapMutex_);
  // The identifier is read anew here, so it must not change while the target is filed. An unknown
  // identifier counts as success, but a known one without this target gives false.
  auto entry = targets_.find(target->getIdentifier());
  if (entry == targets_.end()) return true;
  auto& list = entry->second;
  auto it = std::find(list.begin(), list.end(), target);
  if (it == list.end()) return false;
  list.erase(it);
  if (list.empty()) targets_.erase(entry);
  // Released before the hook, so that its work does not hold up logging threads.
  lock.unlock();

  target->decrementRefCount();
  if (target->getRefCount() == 0) return target->onUnregisterTarget();
  return true;
}

void LoggingCore::dispatch(const char* targetIdentifier, int level, const char* sessionId,
                           const char* domain, const char* subDomain, const char* component,
                           const char* tag, const char* detail, const char* format,
                           va_list* arguments, uint64_t time) {
  if (!targetIdentifier) return;
  std::shared_lock<WriterFirstSharedMutex> lock(mapMutex_);
  auto entry = targets_.find(targetIdentifier);
  if (entry == targets_.end()) return;
  for (LogTargetBase* target : entry->second) {
    if (arguments) {
      va_list copy;
      // Formatting uses up a va_list, so every target gets its own copy; the second one would
      // otherwise read past the arguments.
      va_copy(copy, *arguments);
      target->writeLog(level, sessionId, domain, subDomain, component, tag, detail, format,
                       &copy, time, true);
      va_end(copy);
    } else {
      target->writeLog(level, sessionId, domain, subDomain, component, tag, detail, format,
                       nullptr, time, true);
    }
  }
}

void LoggingCore::log(const char* targetIdentifier, int level, const char* sessionId,
                      const char* domain, const char* subDomain, const char* component,
                      const char* tag, const char* detail, const char* format,
                      va_list arguments, uint64_t time) {
  va_list copy;
  // On some platforms va_list is an array type, so a parameter of it is really a pointer and its
  // address is no va_list*. The local copy has the right type and leaves the caller's list unread.
  va_copy(copy, arguments);
  dispatch(targetIdentifier, level, sessionId, domain, subDomain, component, tag, detail,
           format, &copy, time);
  va_end(copy);
}

void LoggingCore::log(const char* targetIdentifier, int level, const char* sessionId,
                      const char* domain, const char* subDomain, const char* component,
                      const char* tag, const char* detail, const char* message, uint64_t time) {
  // The null list marks `message` as text without arguments; it travels in the place of the
  // format.
  dispatch(targetIdentifier, level, sessionId, domain, subDomain, component, tag, detail,
           message, nullptr, time);
}

// The process id in decimal, so repeated calls in one process give the same text.
std::string LoggingCore::generateSessionId() { return std::to_string(getpid()); }

}  // namespace zizi
