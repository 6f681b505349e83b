#pragma once

// Helpers of the engine's download tests: short timing, a recording
// intercept, file reading and deterministic bodies.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/dle_api.h"
#include "download_engine/engine/engine_timing.h"
#include "download_engine/engine/fast_timing_testutil.h"
#include "testing/http/http_wire.h"
#include "testing/test_bytes.h"

namespace dle_test {

using velna::testing::MakeBody;

std::string ReadFile(const std::string& path);
// A ranged GET of a segment: the engine's two-byte range probe left out.
bool IsSegmentRequest(const velna::testing::HttpRequestRecord& request);
bool Exists(const std::string& path);

// Records what the engine reports; may refuse segments on kind 2.
class Recorder : public IDleIntercept {
 public:
  int execute(InterceptType kind, const void* payload, unsigned int size) override;

  // Waits until the download reports complete (5), failed (6), fatal (7) or
  // an error (kind 7); returns the last reported state, 0 on time-out.
  uint32_t WaitForEnd(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until `bytes` or more were received in segments (kind 2).
  bool WaitForSegments(int count, std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<uint32_t> states;
  std::vector<DLEErrorStruct> errors;
  std::vector<uint64_t> received;  // segment indexes of kind 2
  std::vector<uint64_t> written;   // segment indexes of kind 3
  std::string completedPath;
  std::string etagText;
  int starts = 0;
  int adaptiveReports = 0;
  bool ended = false;
  uint32_t endState = 0;
  // Refuse segment `index` on kind 2 this many times.
  uint64_t refuseIndex = UINT64_MAX;
  int refusals = 0;
  // Called on kind 2 (from a download thread) before answering.
  std::function<void(uint64_t)> onSegment;
};

// Registers `recorder` for every kind on `handle`.
void Attach(DLEFileDownloader& handle, Recorder& recorder);

}  // namespace dle_test
