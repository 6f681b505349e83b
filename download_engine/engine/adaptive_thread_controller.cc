/*
 * Turns a byte counter into advice to add, keep or remove a download thread. Each tick stores one
 * rate and the mean of the recent rates, with running sums that spare a rescan of the rings. The
 * decision step reads only those figures: it answers a serializer backlog at once and otherwise
 * runs a state machine that judges what its previous move did to the throughput. Ticks between two
 * decisions are what let a move show in the mean.
 */
#include "download_engine/engine/adaptive_thread_controller.h"

#include "download_engine/engine_log.h"

AdaptiveThreadController::AdaptiveThreadController(const velna::Clock& clock,
                                                   std::function<uint64_t()> receivedBytes)
    : clock_(clock), receivedBytes_(std::move(receivedBytes)) {}

const char* AdaptiveThreadController::stateName(uint32_t state) {
  switch (state) {
    case kDamp:
      return "DAMP";
    case kExcite:
      return "EXCITE";
    case kProbeExcite:
      return "PROBE_EXCITE";
    case kProbeDamp:
      return "PROBE_DAMP";
    default:
      return "NOP";
  }
}

void AdaptiveThreadController::tick() {
  // The index starts at the last slot, so the first tick fills slot 0. The count stops at 8 and is
  // the divisor of the means, which keeps early means from being diluted by unfilled slots.
  ringIndex_ = (ringIndex_ + 1) % kRing;
  if (sampleCount_ < kRing) ++sampleCount_;
  sample();
}

void AdaptiveThreadController::sample() {
  const int64_t now = clock_.MonotonicMillis();
  const uint64_t bytes = receivedBytes_();
  uint64_t s = 0;
  // The first call only sets the baseline. Its rate of 0 still enters the ring and lowers the mean
  // until the ninth tick overwrites it.
  if (lastSampleMillis_ < 0) {
    lastSampleMillis_ = now;
    lastBytes_ = bytes;
  } else if (now > lastSampleMillis_) {
    // A counter that went backwards counts as no progress instead of wrapping around. When the
    // clock has not advanced, this branch is skipped and the baseline stays, so those bytes count
    // in the next interval.
    const uint64_t delta = bytes >= lastBytes_ ? bytes - lastBytes_ : 0;
    // Bytes per millisecond is kilobytes (1000 bytes) per second.
    s = delta / static_cast<uint64_t>(now - lastSampleMillis_);
    lastSampleMillis_ = now;
    lastBytes_ = bytes;
  }
  const uint64_t n = static_cast<uint64_t>(sampleCount_);
  const int i = ringIndex_;
  // The old value must leave the sum before its slot is overwritten. Unfilled slots hold 0, so the
  // same formula works while the ring fills.
  sum_ = sum_ - ring_[i] + s;
  ring_[i] = s;
  currentMean_ = sum_ / n;
  meanSum_ -= meanRing_[i];
  meanSquareSum_ -= meanRing_[i] * meanRing_[i];
  meanRing_[i] = currentMean_;
  meanSum_ += currentMean_;
  meanSquareSum_ += currentMean_ * currentMean_;
  meanOfMeans_ = meanSum_ / n;
  meanOfSquares_ = meanSquareSum_ / n;
  const uint64_t square = meanOfMeans_ * meanOfMeans_;
  variance_ = meanOfSquares_ >= square ? meanOfSquares_ - square : 0;
}

DLEAdaptiveStats AdaptiveThreadController::statistics() const {
  DLEAdaptiveStats stats;
  stats.currentMean = currentMean_;
  stats.referenceMean = referenceMean_;
  stats.variance = variance_;
  stats.lastState = stateName(lastState_);
  stats.decision = stateName(decisionWord_);
  stats.serializerFlag = stateName(serializerFlag_);
  stats.divergence = divergence_;
  stats.stable = stable_;
  return stats;
}

uint32_t AdaptiveThreadController::decide(uint64_t serializationQueued, bool& stable) {
  stable_ = 0;
  decisionWord_ = 1;
  // A backlog bypasses the stability test: `stable` is set for the caller although `stable_` stays
  // 0. The reference mean is left as it was.
  if (serializationQueued >= kSerializerBacklog) {
    serializerFlag_ = 0;
    state_ = kDamp;
    stable = true;
    return kRemoveThread;
  }
  serializerFlag_ = 1;
  const uint32_t decision = evaluate();
  stable = stable_ != 0;
  return stable ? decision : static_cast<uint32_t>(kNoChange);
}

uint32_t AdaptiveThreadController::evaluate() {
  const uint64_t limit = static_cast<uint64_t>(static_cast<double>(meanOfMeans_) * 0.1);
  // Compares the variance with the square of a tenth of the mean, which avoids a square root: at a
  // mean of 1000 the limit is 100, so a variance up to 10000 passes. An unstable result leaves
  // state and reference untouched.
  stable_ = variance_ <= limit * limit ? 1 : 0;
  if (!stable_) return kNoChange;
  const double factor = (state_ == kProbeExcite || state_ == kProbeDamp) ? 0.05 : 0.1;
  // With a reference of 1000 the band of equal throughput is 900 to 1100, or 950 to 1050 after a
  // probe, where a smaller effect already counts.
  const uint64_t threshold = static_cast<uint64_t>(static_cast<double>(referenceMean_) * factor);
  const uint64_t m = currentMean_;
  const uint64_t r = referenceMean_;
  uint32_t next = state_;
  uint32_t decision = kNoChange;
  if (r + threshold < m) {
    divergence_ = "Positive Divergence";
    stabilityCount_ = 0;
    // Throughput rose, so the last direction is kept: damping goes on removing, the other states
    // add.
    switch (state_) {
      case kDamp:
      case kProbeDamp:
        next = kDamp;
        decision = kRemoveThread;
        break;
      default:
        next = kExcite;
        decision = kAddThread;
        break;
    }
  } else if (m + threshold >= r) {
    divergence_ = "Equal Divergence";
    if (state_ == kNop) {
      ++stabilityCount_;
      dle::LogTrace("the stability count is %d", stabilityCount_);
    } else {
      stabilityCount_ = 0;
    }
    switch (state_) {
      // Fewer threads did not cost throughput, so removal continues.
      case kDamp:
      case kProbeDamp:
        next = kDamp;
        decision = kRemoveThread;
        break;
      case kNop:
        // Two flat evaluations in NOP are needed before a probe. `lastProbe_` starts as
        // PROBE_EXCITE, so the first probe damps and later ones alternate.
        if (stabilityCount_ < 2) {
          decision = kNoChange;
        } else if (lastProbe_ != kProbeExcite) {
          next = kProbeExcite;
          lastProbe_ = kProbeExcite;
          dle::LogTrace("probe exciting the system - %d", stabilityCount_);
          decision = kAddThread;
          stabilityCount_ = 0;
        } else {
          next = kProbeDamp;
          lastProbe_ = kProbeDamp;
          dle::LogTrace("probe damping the system - %d", stabilityCount_);
          decision = kRemoveThread;
          stabilityCount_ = 0;
        }
        break;
      case kExcite:
        next = kNop;
        decision = kNoChange;
        break;
      case kProbeExcite:
        // The extra thread gained nothing, so it is taken back.
        next = kNop;
        decision = kRemoveThread;
        break;
      default:
        decision = kNoChange;
        break;
    }
  } else {
    divergence_ = "negative Divergence";
    stabilityCount_ = 0;
    // Throughput fell, so the last move is reversed; a failed probe is undone and returns to NOP.
    switch (state_) {
      case kDamp:
        next = kExcite;
        decision = kAddThread;
        break;
      case kNop:
      case kExcite:
        next = kDamp;
        decision = kRemoveThread;
        break;
      case kProbeExcite:
        next = kNop;
        decision = kRemoveThread;
        break;
      case kProbeDamp:
        next = kNop;
        decision = kAddThread;
        break;
      default:
        decision = kNoChange;
        break;
    }
  }
  state_ = next;
  // Moves on every stable evaluation, so the next one measures only the change since this one.
  referenceMean_ = m;
  lastState_ = next;
  decisionWord_ = 1;
  return decision;
}
