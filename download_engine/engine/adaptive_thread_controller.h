#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/base/clock.h"

// Payload of intercept kind 11.
struct DLEAdaptiveStats {
  uint64_t currentMean = 0;
  uint64_t referenceMean = 0;
  uint64_t variance = 0;
  std::string lastState;
  std::string decision;
  std::string serializerFlag;
  std::string divergence;
  uint8_t stable = 0;
};

// Decides, from the throughput of a segmented download, whether to add a
// download thread, remove one, or leave the count alone. Samples enter two
// rings of eight; the controller acts only when the moving mean is stable,
// then compares it with the mean at its last evaluation. A flat throughput
// is probed by alternately exciting and damping the system; a serializer
// backlog forces a decrease.
//
// Samples are taken on the monotonic clock in milliseconds, so calls a
// fraction of a second apart give real rates.
//
// Threading: used by the manager thread only.
class AdaptiveThreadController {
 public:
  enum State : uint32_t { kDamp = 0, kNop = 1, kExcite = 2, kProbeExcite = 3, kProbeDamp = 4 };
  enum Decision : uint32_t { kRemoveThread = 0, kNoChange = 1, kAddThread = 2 };
  static constexpr int kRing = 8;
  static constexpr uint64_t kSerializerBacklog = 501;

  // `receivedBytes` gives the download's received-bytes counter.
  AdaptiveThreadController(const velna::Clock& clock, std::function<uint64_t()> receivedBytes);

  // Takes one sample.
  void tick();
  DLEAdaptiveStats statistics() const;
  // Decides with `serializationQueued` jobs waiting for the disk; `stable`
  // tells whether the decision may be carried out.
  uint32_t decide(uint64_t serializationQueued, bool& stable);
  void setState(uint32_t state) { state_ = state; }
  uint32_t state() const { return state_; }
  uint32_t lastState() const { return lastState_; }
  uint64_t currentMean() const { return currentMean_; }
  uint64_t variance() const { return variance_; }

  static const char* stateName(uint32_t state);

 private:
  void sample();
  uint32_t evaluate();

  const velna::Clock& clock_;
  std::function<uint64_t()> receivedBytes_;
  uint32_t state_ = kExcite;
  int ringIndex_ = kRing - 1;
  int sampleCount_ = 0;
  uint32_t lastState_ = kNop;
  uint32_t decisionWord_ = 1;
  uint32_t serializerFlag_ = 1;
  uint64_t ring_[kRing] = {};
  uint64_t meanRing_[kRing] = {};
  int64_t lastSampleMillis_ = -1;
  uint64_t lastBytes_ = 0;
  uint64_t sum_ = 0;
  uint64_t currentMean_ = 0;
  uint64_t meanSum_ = 0;
  uint64_t meanSquareSum_ = 0;
  uint64_t meanOfMeans_ = 0;
  uint64_t meanOfSquares_ = 0;
  uint64_t variance_ = 0;
  uint64_t referenceMean_ = 0;
  std::string divergence_;
  uint8_t stable_ = 0;
  int stabilityCount_ = 0;
  uint32_t lastProbe_ = kProbeExcite;
};
