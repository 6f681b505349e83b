#include "download_engine/errors/download_error_policy.h"

#include <algorithm>

#include "download_engine/engine_log.h"
#include "download_engine/errors/file_error_codes.h"

DownloadErrorPolicy::DownloadErrorPolicy(velna::RandomSource& random) : random_(random) {
  error_.errorCode = 0;
  error_.resumable = 1;
}

bool DownloadErrorPolicy::isFatalType(int32_t type) {
  return type == kErrType4 || type == kErrHttpFatal || type == kErrNotFound ||
         type == kErrServerAuth;
}

uint64_t DownloadErrorPolicy::typeCount(int32_t type) const {
  auto found = typeCounters_.find(type);
  return found == typeCounters_.end() ? 0 : found->second;
}

void DownloadErrorPolicy::resetCounters() { typeCounters_.clear(); }

void DownloadErrorPolicy::resetIntermittentCounters() {
  for (int32_t type : intermittentTypes_) {
    auto found = typeCounters_.find(type);
    if (found == typeCounters_.end()) continue;
    dle::LogInfo("resetting intermitent error %d from to %llu to 0", type,
                 static_cast<unsigned long long>(found->second));
    typeCounters_.erase(found);
  }
}

void DownloadErrorPolicy::decideRetry(uint64_t count, const char* name,
                                      bool resetAtOvershoot) {
  if (count < kRetryLimit) {
    error_.action = kDleActionRetry;
    return;
  }
  error_.action = kDleActionPauseAndNotify;
  if (resetAtOvershoot) {
    typeCounters_[currentType_] = 0;
    dle::LogInfo("Retry count overshoot for %s - %llu", name,
                 static_cast<unsigned long long>(count));
  } else {
    dle::LogError("Retry count overshoot for %s - %llu", name,
                  static_cast<unsigned long long>(count));
  }
}

int32_t DownloadErrorPolicy::handleError(const DownloadErrorInfo& info) {
  const int32_t type = info.type;
  currentType_ = type;
  error_.extendedCode = static_cast<uint64_t>(info.extendedCode);
  error_.message = info.message;
  error_.resumable = 1;
  error_.action = kDleActionPauseAndNotify;

  const uint64_t previous = typeCounters_[type];
  const uint64_t count = previous + 1;
  typeCounters_[type] = count;

  switch (type) {
    case kErrNone:
      error_.errorCode = kDleNoError;
      error_.action = kDleActionNone;
      break;
    case kErrFileSystem:
      setFileSystemError(info.extendedCode, error_, std::string());
      break;
    case kErrType2:
      error_.errorCode = kDleErrAccessDenied;
      break;
    case kErrType3:
      error_.errorCode = kDleErrDiskFull;
      break;
    case kErrProxyAuth:
      error_.errorCode = kDleErrProxyAuth;
      break;
    case kErrDeadConnection:
      error_.errorCode = kDleErrConnection;
      break;
    case kErrNotFound:
      error_.errorCode = kDleErrNotFound;
      error_.resumable = 0;
      error_.action = kDleActionFatal;
      break;
    case kErrServerAuth:
      error_.errorCode = kDleErrServerAuth;
      error_.resumable = 0;
      error_.action = kDleActionFatal;
      dle::LogInfo("Setting Fatal error for status code 401");
      break;
    case kErrServerUnreachable:
      error_.errorCode = kDleErrServerUnreachable;
      decideRetry(count, "ERROR_HTTP_SERVER_UNREACHABLE", false);
      break;
    case kErrConnection:
      error_.errorCode = kDleErrConnection;
      decideRetry(count, "ERROR_HTTP_CONNECTION_ERR", true);
      break;
    case kErrTimeout:
      error_.errorCode = kDleErrConnection;
      decideRetry(count, "http_timeout_error", true);
      break;
    case kErrIntermittent:
    case kErrParse:
      error_.errorCode = kDleErrHttp;
      decideRetry(count, "ERROR_HTTP_INTERMITTENT", true);
      break;
    case kErrBackoff:
      error_.errorCode = kDleErrHttp;
      if (count < kBackoffLimit) {
        const uint64_t drawn =
            previous == 0 ? random_.Below(5) + 10 : random_.Below(10) + 30;
        error_.waitSeconds = std::max<uint64_t>(info.retryAfterSeconds, drawn);
        error_.action = kDleActionWaitAndRetry;
        dle::LogInfo("Retrying in http_backoff_error. Retry Count- %llu, Retry Val- %llu",
                     static_cast<unsigned long long>(count),
                     static_cast<unsigned long long>(error_.waitSeconds));
      } else {
        typeCounters_[type] = 0;
        dle::LogInfo("Retry count overshoot for http_backoff_error - %llu",
                     static_cast<unsigned long long>(count));
      }
      break;
    case kErrSegmentValidation: {
      error_.errorCode = kDleErrSegmentValidation;
      const uint64_t segmentCount = ++segmentCounters_[info.segmentIndex];
      if (segmentCount < kSegmentRefusalLimit) {
        error_.action = kDleActionRetry;
      } else {
        segmentCounters_[info.segmentIndex] = 0;
        error_.action = kDleActionFatal;
        dle::LogInfo("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %llu",
                     static_cast<unsigned long long>(segmentCount));
      }
      break;
    }
    default:  // 4, 5, 15, 17 and 19 and above
      error_.errorCode = kDleErrHttp;
      error_.resumable = 0;
      error_.action = kDleActionFatal;
      break;
  }
  return error_.action;
}
