#include "foundation/logging/log_target_base.h"

namespace zizi {

const char* LogLevelName(int level) {
  switch (level) {
    case LOG_LEVEL_TRACE: return "TRACE";
    case LOG_LEVEL_DEBUG: return "DEBUG";
    case LOG_LEVEL_INFO: return "INFO";
    case LOG_LEVEL_WARN: return "WARN";
    case LOG_LEVEL_ERROR: return "ERROR";
    case LOG_LEVEL_FATAL: return "FATAL";
    case LOG_LEVEL_NONE: return "NONE";
    default: return "ALL";
  }
}

LogTargetBase::LogTargetBase(const char* identifier)
    : identifier_(identifier ? identifier : "") {}

LogTargetBase::~LogTargetBase() = default;

void LogTargetBase::incrementRefCount() {
  std::lock_guard<std::mutex> lock(refMutex_);
  ++refCount_;
}

void LogTargetBase::decrementRefCount() {
  std::lock_guard<std::mutex> lock(refMutex_);
  --refCount_;
}

int32_t LogTargetBase::getRefCount() const {
  std::lock_guard<std::mutex> lock(refMutex_);
  return refCount_;
}

}  // namespace zizi
