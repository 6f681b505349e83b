/*
 * Turns one pair of raw percentages into the field map the view receives, and one helper message
 * into at most two analytics events. sendProgress leads: computeReport picks the overall value by
 * mode, estimates the minutes, raises the value to the highest seen and fills the fields; only
 * then is the message posted. The reports depend on each other, because the weight chosen by the
 * latest desktop-application report also shapes the product reports after it, and the highest
 * value and the lowest minutes carry over from call to call.
 */
#include "workflows/manager/install_progress_tracker.h"

#include <algorithm>
#include <cmath>

#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/analytics_manager.h"
#include "startup/products/esd_meta_data.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/gateway/message_gateway.h"

namespace {

constexpr int kEventProductDownloadStart = 6;
constexpr int kEventProductDownloadEnd = 7;

int Clamp(int percent) { return std::clamp(percent, 0, 100); }

}  // namespace

InstallProgressTracker::InstallProgressTracker(int mode, MessageGateway* gateway,
                                               AnalyticsManager* analytics,
                                               ESDMetaData* metaData, const velna::Clock& clock)
    : mode_(mode),
      gateway_(gateway),
      analytics_(analytics),
      metaData_(metaData),
      clock_(clock) {}

void InstallProgressTracker::sendProgress(int productPercent, int zepPercent,
                                          const std::string& data) {
  Report report;
  // A mode without reports ends here, so it posts no message and sends no download events either.
  if (!computeReport(productPercent, zepPercent, report)) return;
  std::string messageData;
  NXBSUtils::createMessageDataFromMap(messageData, report.fields);
  if (gateway_ != nullptr) {
    gateway_->postMessage(MessageGateway::kChannelView, "updateProgress", messageData);
  }
  // Only a report that is not about the desktop application is searched for a download percentage.
  if (!report.coreComponentInstalling && !data.empty()) sendDownloadEvents(data);
}

bool InstallProgressTracker::computeReport(int productPercent, int zepPercent, Report& report) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Zero means that no report has come yet, so the elapsed time counts from the first report and
  // not from construction.
  if (startTime_ == 0) startTime_ = clock_.WallMillis() / 1000;
  const int64_t now = clock_.WallMillis() / 1000;
  // This must run before overallByMode, because zepOverall reads the flag when it picks the
  // weight. Values of -1, 0 to 5 and 100 leave it alone, and once cleared it is not set again.
  if (zepPercent >= 6 && zepPercent <= 99) zepNotYetSeenRunning_ = false;

  int overall = 0;
  bool coreComponentInstalling = false;
  if (!overallByMode(productPercent, zepPercent, overall, coreComponentInstalling))
    return false;
  overall = Clamp(overall);
  // The estimate works on this report's own value, before the next lines lift it to the highest
  // one shown so far.
  const auto [minutesMin, minutesMax] = estimateMinutes(overall, now);
  overall = std::max(overall, highestOverall_);
  highestOverall_ = overall;

  auto& fields = report.fields;
  if (mode_ != 6 && metaData_ != nullptr) {
    const ESDProductInfo* product = metaData_->currentProduct;
    fields["productName"] = product != nullptr ? product->name : "";
    fields["totalProducts"] = StringUtils::IntToUTF8(metaData_->getSelectedProductCount());
    // The product whose own end is reported (its completion is marked as
    // its answer arrives) is still the one this line names.
    const bool currentEnded = product != nullptr && (product->completed || product->skipped);
    // With nothing finished this gives 1. When the first product is marked completed but is still
    // current, it gives 1 + 1 + 0 - 1 = 1; once the second product is current it gives 2.
    fields["currProductInProgress"] =
        StringUtils::IntToUTF8(metaData_->getCompletedProductCount() + 1 +
                               metaData_->getSkippedProductCount() - (currentEnded ? 1 : 0));
    fields["productProgress"] =
        StringUtils::IntToUTF8(product != nullptr ? product->progress : 0);
  }
  fields["progress"] = StringUtils::IntToUTF8(overall);
  fields["minutesLeftMin"] = StringUtils::IntToUTF8(minutesMin);
  fields["minutesLeftMax"] = StringUtils::IntToUTF8(minutesMax);
  fields["isSuite"] = mode_ == 4 ? "true" : "false";
  fields["isCoreComponentInstalling"] = coreComponentInstalling ? "true" : "false";
  report.coreComponentInstalling = coreComponentInstalling;
  return true;
}

// Besides choosing the overall value, this stores progress on the current product, which
// computeReport then reads back for productProgress. That is why it has to run before the fields
// are filled.
bool InstallProgressTracker::overallByMode(int productPercent, int zepPercent, int& overall,
                                           bool& coreComponentInstalling) {
  ESDProductInfo* product = metaData_ != nullptr ? metaData_->currentProduct : nullptr;
  switch (mode_) {
    case 0:
    case 5:
      if (zepPercent == -1) {
        // Once the product reports, the desktop application's share counts as complete. With
        // weight 0.3 a product at 50 gives 35 + 30 = 65; with weight 0.05 it gives 47.5 + 5, cut
        // to 52.
        overall =
            productPercent == -1
                ? 0
                : static_cast<int>((1.0f - zepWeight_) * static_cast<float>(productPercent) +
                                   zepWeight_ * 100.0f);
      } else {
        coreComponentInstalling = true;
        overall = zepOverall(zepPercent);
      }
      // In these modes the product's progress is the combined value, not the raw product
      // percentage.
      if (product != nullptr) product->progress = Clamp(overall);
      return true;
    case 1:
    case 2:
      overall = productPercent;
      if (product != nullptr) product->progress = Clamp(productPercent);
      return true;
    case 4: {
      if (zepPercent != -1) {
        coreComponentInstalling = true;
        overall = zepOverall(zepPercent);
        return true;
      }
      // Each product keeps its last value here, so the sum below still counts those that came
      // before the current one. A value of -1 changes nothing.
      if (product != nullptr && productPercent != -1) product->progress = Clamp(productPercent);
      // The shares are added first and the sum rounded once: cutting each
      // share on its own would end three equal products at 99%.
      double shares = 0.0;
      for (auto it = metaData_->productsBegin(); it != metaData_->productsEnd(); ++it) {
        shares += static_cast<double>((*it)->progress) * static_cast<double>((*it)->weight);
      }
      const int sum = static_cast<int>(std::lround(shares));
      // For a sum of 85 and weight 0.3 this is 59.5 + 30, cut to 89.
      overall = static_cast<int>((1.0f - zepWeight_) * static_cast<float>(sum) +
                                 static_cast<float>(static_cast<int>(zepWeight_ * 100.0f)));
      return true;
    }
    case 6:
      overall = productPercent;
      return true;
    default:
      return false;
  }
}

// The desktop application's share: a report of 100 that comes before any
// report of it running counts little (the application was already there).
int InstallProgressTracker::zepOverall(int zepPercent) {
  const bool nonQV = metaData_ != nullptr && metaData_->isNonQVProduct();
  const float small = nonQV ? kNonQVSmallWeight : kSmallWeight;
  const float normal = nonQV ? kNonQVNormalWeight : kNormalWeight;
  // The weight is kept for later product reports and for the threshold in estimateMinutes. A first
  // report of 100 gives 5 with the small weight; after a report of 50 the same 100 gives 30.
  zepWeight_ = zepPercent == 100 && zepNotYetSeenRunning_ ? small : normal;
  return static_cast<int>(zepWeight_ * static_cast<float>(zepPercent));
}

std::pair<int, int> InstallProgressTracker::estimateMinutes(int overall, int64_t now) {
  const int64_t elapsed = now - startTime_;
  // Too early for an estimate: nothing is shown, and nothing is kept.
  if (elapsed < kEstimateAfterSeconds || overall < static_cast<int>(zepWeight_ * 20.0f)) {
    return {0, 0};
  }
  // The time left is scaled from the pace so far. At 0 percent a huge constant stands in for the
  // division, so the starting bounds stay as they are.
  float remaining = overall <= 0
                        ? 6000000.0f
                        : static_cast<float>(100 - overall) * static_cast<float>(elapsed) /
                              static_cast<float>(overall);
  remaining += 60.0f;
  // Halving before the cut and doubling afterwards keeps the bounds on even minutes. 600 s at 50
  // percent gives 660 x 1.1 / 60 / 2 = 6.05, so 6, and the bounds are 12 and 14.
  const int minutes = static_cast<int>(((remaining * 1.1) / 60.0) * 0.5);
  // The estimate only ever comes down.
  minutesLeftMin_ = std::min(minutesLeftMin_, 2 * minutes);
  minutesLeftMax_ = std::min(minutesLeftMax_, 2 * minutes + 2);
  return {minutesLeftMin_, minutesLeftMax_};
}

void InstallProgressTracker::sendDownloadEvents(const std::string& data) {
  if (mode_ != 5 || analytics_ == nullptr) return;
  VORERaruz::XMLParser parser;
  std::string text;
  // Data without a readable percentage returns before lastDownloadPercent_ is touched, so it
  // cannot disturb the comparison made for the next report.
  if (!parser.initWithXMLString(data) ||
      !parser.stringValueForXQuery("/messageData/ProgressData/MsgData/downloadPercentage",
                                   text) ||
      text.empty()) {
    return;
  }
  const int percent = StringUtils::NativeStringToInt(text);
  int last = 0;
  {
    // Reading the old value and storing the new one under one lock keeps two threads from both
    // seeing the same step. The events are sent after the lock is released.
    std::lock_guard<std::mutex> lock(mutex_);
    last = lastDownloadPercent_;
    lastDownloadPercent_ = percent;
  }
  // Both events fire on a crossing, not on a level: from -1 to 5 sends the start, from 99 to 100
  // the end, and a jump from -1 to 100 sends both. A repeated 100 sends nothing.
  if (percent >= 1 && last < 1) (void)analytics_->sendEvent(kEventProductDownloadStart);
  if (percent == 100 && last <= 99) (void)analytics_->sendEvent(kEventProductDownloadEnd);
}
