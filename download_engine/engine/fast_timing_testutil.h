#pragma once

// The engine's timing with every wait shortened, for the tests of the engine
// and of its clients (header only, so that any test binary can use it).

#include "download_engine/engine/engine_timing.h"

namespace dle_test {

inline EngineTiming FastTiming() {
  EngineTiming timing;
  timing.tickMillis = 2;
  timing.pausedTickMillis = 5;
  timing.idlePollMillis = 2;
  timing.readGapMillis = 0;
  timing.threadStartGapMillis = 0;
  timing.headRetryMillis = 5;
  timing.fileRetryMillis = 5;
  timing.jobForceMillis = 300;
  timing.jobAbandonMillis = 2000;
  timing.pauseWaitMillis = 15000;
  return timing;
}

}  // namespace dle_test
