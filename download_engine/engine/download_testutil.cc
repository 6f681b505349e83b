/*
 * Test-side support for watching a download: a recording intercept stores what the engine reports,
 * and small file and request checks let a test compare the outcome. Attach() registers the
 * recorder, the engine then calls execute(), and the test blocks in the wait functions. One mutex
 * guards the records, and its condition variable wakes the waiters as reports arrive.
 */
#include "download_engine/engine/download_testutil.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace dle_test {

// A file that cannot be opened yields an empty string, just like an empty file; Exists() tells the
// two apart.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

bool IsSegmentRequest(const velna::testing::HttpRequestRecord& request) {
  const std::string range = request.Header("Range");
  if (request.method != "GET" || range.rfind("bytes=", 0) != 0) return false;
  // Both ends of the range must be given, since std::stoull throws on an empty end. "bytes=0-1"
  // gives 1 - 0 + 1 = 2 and is left out; "bytes=0-1023" gives 1024 and counts.
  const size_t dash = range.find('-');
  return std::stoull(range.substr(dash + 1)) - std::stoull(range.substr(6, dash - 6)) + 1 != 2;
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::lstat(path.c_str(), &info) == 0;
}

int Recorder::execute(InterceptType kind, const void* payload, unsigned int size) {
  std::unique_lock<std::mutex> lock(mutex);
  switch (kind) {
    case kProgress: {
      const auto* progress = static_cast<const DLEProgressStruct*>(payload);
      states.push_back(progress->state);
      if (progress->state == kDleStateComplete || progress->state == kDleStateFinalStepFailed ||
          progress->state == kDleStateFatal) {
        ended = true;
        endState = progress->state;
      }
      break;
    }
    case kError:
      errors.push_back(*static_cast<const DLEErrorStruct*>(payload));
      break;
    case kFileComplete:
      completedPath.assign(static_cast<const char*>(payload), size);
      break;
    case kEtag:
      etagText.assign(static_cast<const char*>(payload), size);
      break;
    case kStart:
      ++starts;
      break;
    case kAdaptiveStats:
      ++adaptiveReports;
      break;
    case kSegmentReceived: {
      const auto* info = static_cast<const DLESegmentInfo*>(payload);
      received.push_back(info->index);
      if (onSegment) {
        // The callback runs unlocked so that it may use the waits or the fields guarded by the
        // mutex. It may also set the refusal fields, which are read afterwards.
        lock.unlock();
        onSegment(info->index);
        lock.lock();
      }
      if (info->index == refuseIndex && refusals > 0) {
        --refusals;
        changed.notify_all();
        return 1;
      }
      break;
    }
    case kSegmentWritten:
      written.push_back(static_cast<const DLESegmentInfo*>(payload)->index);
      break;
    default:
      break;
  }
  changed.notify_all();
  return 0;
}

uint32_t Recorder::WaitForEnd(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  const bool done = changed.wait_for(lock, timeout, [&] { return ended || !errors.empty(); });
  if (!done) return 0;
  if (ended) return endState;
  return states.empty() ? kDleStatePaused : states.back();
}

// A refused segment is recorded before the refusal, so each repeated delivery counts again.
bool Recorder::WaitForSegments(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex);
  return changed.wait_for(lock, timeout,
                          [&] { return static_cast<int>(received.size()) >= count; });
}

void Attach(DLEFileDownloader& handle, Recorder& recorder) {
  for (IDleIntercept::InterceptType kind :
       {IDleIntercept::kEtag, IDleIntercept::kSegmentReceived, IDleIntercept::kSegmentWritten,
        IDleIntercept::kFileComplete, IDleIntercept::kStart, IDleIntercept::kError,
        IDleIntercept::kProgress, IDleIntercept::kQueueStatus, IDleIntercept::kThreadStatus,
        IDleIntercept::kAdaptiveStats}) {
    (void)handle.addDLEIntercept(kind, &recorder);
  }
}

}  // namespace dle_test
