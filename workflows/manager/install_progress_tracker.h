#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/base/clock.h"

class AnalyticsManager;
class ESDMetaData;
class MessageGateway;

// Turns the raw percentages that arrive from the helper process (product
// progress and desktop-application progress) into the one report the view
// shows as "updateProgress": the overall percentage, the product in
// progress and an estimate of the minutes left. The desktop application's
// install is weighed against the product's, the products of a suite are
// added up by their weights, and the overall value never goes backwards. In
// the VAD install mode the download percentage of the helper's data also
// becomes the two download analytics events.
//
// Threads: called on the gateway's listener thread, the workflow thread and
// the package-download thread. The arithmetic runs under the tracker's own
// lock; the report is posted after the lock is given back, so the view may
// call into the workflow while it handles it.
class InstallProgressTracker {
 public:
  // Weights of the desktop application's share of the bar.
  static constexpr float kInitialZepWeight = 0.3f;
  static constexpr float kSmallWeight = 0.05f;
  static constexpr float kNormalWeight = 0.3f;
  static constexpr float kNonQVSmallWeight = 0.02f;
  static constexpr float kNonQVNormalWeight = 0.1f;
  // No estimate before this many seconds of the run.
  static constexpr int64_t kEstimateAfterSeconds = 31;

  // None of the pointers is owned; `analytics` may be null. `clock` gives the
  // time of the estimate.
  InstallProgressTracker(int mode, MessageGateway* gateway, AnalyticsManager* analytics,
                         ESDMetaData* metaData,
                         const velna::Clock& clock = velna::SystemClock());
  InstallProgressTracker(const InstallProgressTracker&) = delete;
  InstallProgressTracker& operator=(const InstallProgressTracker&) = delete;

  // One report: exactly one of the two percentages is meaningful, the other
  // is -1 (product progress (p, -1), desktop-application progress (-1, z));
  // `data` is the helper's messageData, or empty. Mode 3 and unknown modes
  // report nothing.
  void sendProgress(int productPercent, int zepPercent, const std::string& data);

 private:
  struct Report {
    std::map<std::string, std::string> fields;
    bool coreComponentInstalling = false;
  };
  [[nodiscard]] bool computeReport(int productPercent, int zepPercent, Report& report);
  // The overall value by mode; false for a mode without reports.
  [[nodiscard]] bool overallByMode(int productPercent, int zepPercent, int& overall,
                                   bool& coreComponentInstalling);
  int zepOverall(int zepPercent);
  // The minutes to report (minimum, maximum).
  std::pair<int, int> estimateMinutes(int overall, int64_t now);
  void sendDownloadEvents(const std::string& data);

  const int mode_;
  MessageGateway* const gateway_;
  AnalyticsManager* const analytics_;
  ESDMetaData* const metaData_;
  const velna::Clock& clock_;

  std::mutex mutex_;  // guards everything below
  int64_t startTime_ = 0;
  int minutesLeftMin_ = 10000;
  int minutesLeftMax_ = 10002;
  float zepWeight_ = kInitialZepWeight;
  bool zepNotYetSeenRunning_ = true;
  int lastDownloadPercent_ = -1;
  int highestOverall_ = 0;
};
