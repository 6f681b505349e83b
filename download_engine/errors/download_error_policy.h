#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "download_engine/dle_records.h"
#include "download_engine/errors/download_error_info.h"
#include "foundation/base/random.h"

// Turns engine error records into the error the client sees and an action
// for the engine, counting occurrences so that transient failures are
// retried a bounded number of times.
//
// Threading: not locked. A download's policy is used under that download's
// error-list mutex; private instances by one thread each.
class DownloadErrorPolicy {
 public:
  // Occurrences below which a transient failure is retried at once.
  static constexpr uint64_t kRetryLimit = 13;
  static constexpr uint64_t kBackoffLimit = 3;
  static constexpr uint64_t kSegmentRefusalLimit = 11;

  // `random` draws the back-off waits; it must outlive the policy.
  explicit DownloadErrorPolicy(velna::RandomSource& random = velna::SystemRandom());

  // Decides `info`; returns the action (DleErrorAction).
  int32_t handleError(const DownloadErrorInfo& info);

  // The decided error (all six fields).
  void getError(DLEErrorStruct& out) const { out = error_; }
  const DLEErrorStruct& error() const { return error_; }

  // Clears every type counter (segment counters stay).
  void resetCounters();
  // The intermittent types (9, 14, 12, 8), whose counters progress resets.
  const std::vector<int32_t>& intermittentTypes() const { return intermittentTypes_; }
  // Removes the counters of the intermittent types (9, 14, 12, 8).
  void resetIntermittentCounters();

  // Types for which a job ends in its error state: 4, 5, 6 and 10.
  static bool isFatalType(int32_t type);

  uint64_t typeCount(int32_t type) const;

 private:
  void decideRetry(uint64_t count, const char* name, bool resetAtOvershoot);

  velna::RandomSource& random_;
  const std::vector<int32_t> intermittentTypes_{kErrTimeout, kErrParse, kErrIntermittent,
                                                 kErrConnection};
  DLEErrorStruct error_;
  std::map<int32_t, uint64_t> typeCounters_;
  std::map<uint64_t, uint64_t> segmentCounters_;
  int32_t currentType_ = 0;
};
