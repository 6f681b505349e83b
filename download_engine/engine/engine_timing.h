#pragma once

#include <cstdint>

#include "foundation/base/clock.h"
#include "foundation/base/random.h"

// The waits and limits of one download, with the engine's defaults. Tests
// shorten them; the clock and the random source are injected here too. The
// clock and random source must outlive every download that uses them.
struct EngineTiming {
  const velna::Clock* clock = &velna::SystemClock();
  velna::RandomSource* random = &velna::SystemRandom();
  // The manager thread's tick, and its sleep while paused.
  int64_t tickMillis = 10;
  int64_t pausedTickMillis = 100;
  // Idle worker threads look at their state this often; a running thread
  // waiting for a job wakes as soon as one is queued.
  int64_t idlePollMillis = 100;
  // Pause before the next read of a transfer after a read that brought no
  // bytes (not with the brightrail flag).
  int64_t readGapMillis = 10;
  // Download threads start this far apart.
  int64_t threadStartGapMillis = 10;
  // An active thread without data for this long has its job cancelled.
  int64_t watchdogIdleMillis = 101000;
  // Cancelled jobs in a row before a dead-connection error is queued.
  int32_t deadConnectionLimit = 100;
  // A single stream that receives nothing for this long fails.
  int64_t singleStreamIdleMillis = 60000;
  // HEAD retries: the pause between attempts and the overall bound.
  int64_t headRetryMillis = 100;
  int64_t headRetryTotalMillis = 121000;
  // Bounds of waiting for threads: a pause waits this long for every thread
  // to go idle; a stopping job is forced after the first and abandoned after
  // the second.
  int64_t pauseWaitMillis = 30000;
  int64_t jobForceMillis = 3000;
  int64_t jobAbandonMillis = 10000;
  // Temporary-file creation and sizing retries wait multiples of this.
  int64_t fileRetryMillis = 500;
  // Received bytes waiting for the serializer beyond which download threads
  // hold back before reading more (memory bound on a slow disk; a short
  // queue also writes the bytes while they are still in the processor's
  // caches).
  uint64_t maxQueuedWriteBytes = 16ull * 1024 * 1024;
  // Starts again from zero after answers of another version of the file;
  // past this many, the next start fetches the whole file with one GET.
  int versionRestartLimit = 3;
  // Written bytes, or time since the last sync, after which the output file
  // is synced and the progress records of the segments written follow.
  uint64_t recordBatchBytes = 32ull * 1024 * 1024;
  int64_t recordBatchMillis = 100;
  // Ceiling of the inflated size of a gzip single stream.
  uint64_t gunzipOutputLimit = 64ull * 1024 * 1024 * 1024;
};
