#include "download_engine/engine/download_global_data.h"

#include <gtest/gtest.h>

#include "download_engine/engine/fast_timing_testutil.h"

namespace {

DownloadErrorInfo DroppedConnection() {
  DownloadErrorInfo info;
  info.type = kErrConnection;
  info.extendedCode = 18;
  info.message = "Connection Dropped";
  return info;
}

// Queues `count` dropped connections, as download threads report them
// between two looks of the manager thread.
void DropConnections(DownloadGlobalData& data, int count) {
  for (int i = 0; i < count; ++i) data.addError(DroppedConnection());
}

// Retries of dropped connections are counted up to the limit without
// progress in between; progress wipes the count and the failures still
// queued from before it, so that a burst of dropped connections before the
// data and another after it never add up to the limit.
TEST(DownloadGlobalDataTest, ProgressWipesTheFailuresQueuedBeforeIt) {
  const int belowLimit = static_cast<int>(DownloadErrorPolicy::kRetryLimit) - 1;
  struct Case {
    const char* what;
    bool progressBetween;
    int32_t action;
  };
  const Case cases[] = {
      {"two bursts with data between", true, kDleActionRetry},
      {"two bursts without data", false, kDleActionPauseAndNotify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DownloadGlobalData data(dle_test::FastTiming());
    DropConnections(data, belowLimit);
    if (c.progressBetween) data.addThreadBytes(1, 65536);
    DropConnections(data, belowLimit);
    DLEErrorStruct error;
    int32_t type = 0;
    EXPECT_EQ(data.dispatchErrors(error, type), c.action);
    EXPECT_EQ(error.errorCode, kDleErrConnection);
    EXPECT_EQ(data.queuedErrorCount(), 0u);
  }
}

}  // namespace
