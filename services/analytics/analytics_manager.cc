/*
 * Reports the steps of a run as analytics events through the ets functions. Each send method
 * follows one path: createEvent looks up the name for the index and adds the properties common to
 * all events, the method adds its own, and send queues the event on the worker. mutex_ guards the
 * event names, state table, custom properties and profile pointer, and is held only for short
 * copies or updates, never while an event is built. After shutDown begins, createEvent refuses new
 * events.
 */
#include "services/analytics/analytics_manager.h"

#include <algorithm>

#include "foundation/system/os_utils.h"
#include "services/analytics/asynch_event_processor.h"
#include "services/analytics/ets.h"
#include "services/analytics/ets_manager.h"
#include "services/analytics/internal/product_status_json.h"
#include "services/identity/zul_user_profile.h"
#include "startup/config/config_xml.h"
#include "startup/platform/startup_platform.h"
#include "startup/products/esd_meta_data.h"

namespace {

constexpr const char* kClientName = "DOVOZ_client";
constexpr const char* kClientVersion = "1.0.0.26";
constexpr const char* kEtsPrefix = "DOVOZ";
constexpr const char* kSubCode = "NULL_SUB_CODE";
constexpr const char* kDefaultSessionId = "{SDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";
constexpr int kSuiteMode = 4;
constexpr int kVadMode = 5;

// The text without any of `characters`.
std::string Without(std::string text, const std::string& characters) {
  std::string kept;
  for (const char c : text) {
    if (characters.find(c) == std::string::npos) kept += c;
  }
  return kept;
}

// The indices whose product properties name the current product, not the
// suite, in suite mode: downloads, installs and errors of one product.
bool IsProductStep(int index) {
  // Suite-wide steps, such as 0 (start) and 10 (end), give false and are reported under the
  // suite's own name.
  return index == 6 || index == 7 || index == 8 || index == 9 || index == 11;
}

static_assert(AnalyticsManager::kShutDownDrain.count() ==
                  AnalyticsFramework::AsynchEventProcessor::kDefaultDrainMillis,
              "a run that ends by itself drains as the event library does by default");

}  // namespace

AnalyticsManager::AnalyticsManager(int mode, zizi::Logger* logger, ConfigXml* config,
                                   ESDMetaData* metaData, ZULUserProfile* profile)
    : config_(config), metaData_(metaData), mode_(mode), logger_(logger), profile_(profile) {
  (void)etsInit(logger, kEtsEnvironmentProduction, nullptr, nullptr);
  (void)etsCreateCAD(&cadKey_, kClientName, kClientVersion, kEtsPrefix);
  // Made once per manager, so all events of a run carry the same SessionID and can be grouped by
  // it.
  generateSessionID();
  VORERaruz::OSUtils::OSVersion version;
  (void)VORERaruz::OSUtils::GetCurrentOSVersion(version);
  (void)VORERaruz::OSUtils::GetOSVersionStringFromOSVersion(version, osVersion_);
  os_ = "linux";
  // The query's result is ignored, so this initial value is what gets reported if the query leaves
  // it untouched.
  VORERaruz::OSUtils::OSBitness bitness = VORERaruz::OSUtils::OSBitness::k64;
  (void)VORERaruz::OSUtils::GetCurrentOSBitness(bitness);
  osBitness_ = bitness == VORERaruz::OSUtils::OSBitness::k32 ? "32" : "64";
  // Picks the table by mode_, which the initializer list has already set.
  initEventNames();
}

AnalyticsManager::~AnalyticsManager() = default;

void AnalyticsManager::generateSessionID() {
  std::string guid;
  // The generated GUID is wrapped in braces to match the form of the default, which is used when
  // generation fails or yields nothing.
  sessionID_ =
      utilCreateGUIDString(guid) && !guid.empty() ? "{" + guid + "}" : kDefaultSessionId;
}

void AnalyticsManager::setUserProfile(ZULUserProfile* profile) {
  std::lock_guard<std::mutex> lock(mutex_);
  // createEvent copies this pointer under the lock but uses it after releasing it, so a replaced
  // profile must outlive any event still being built.
  profile_ = profile;
}

void AnalyticsManager::setStateTransitionEvent(int state, int position, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Registering the same state and position again replaces the earlier index.
  stateEvents_[{state, position}] = index;
}

// Checked only in createEvent, so events already created or queued are not affected.
void AnalyticsManager::setEventsEnabled(bool enabled) { eventsEnabled_ = enabled; }

void AnalyticsManager::setCustomProperty(const std::string& name, const std::string& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Reaches only events created later, as createEvent takes its own copy of the map.
  customProperties_[name] = value;
}

void AnalyticsManager::setProxyAuthentication(const std::string& user,
                                              const std::string& password) {
  (void)etsSetProxyAuthentication(user.c_str(), password.c_str());
}

void AnalyticsManager::shutDown(std::chrono::milliseconds drain) {
  // Set before the drain starts, so that later createEvent calls return false instead of adding to
  // the queue being emptied.
  shutDown_ = true;
  {
    AnalyticsFramework::ETSManager::Access access;
    if (access.get() != nullptr) {
      // The smaller value wins: a drain of 5000 with an earlier limit of 2000 gives 2000. The
      // deadline has to be in place before etsShutDown runs.
      access.get()->setShutdownDeadlineMillis(
          std::min<int64_t>(drain.count(), drainLimitMillis_.load()));
    }
  }
  (void)etsShutDown();
}

void AnalyticsManager::limitShutDown(std::chrono::milliseconds drain) {
  int64_t limit = drainLimitMillis_.load();
  // Lowers the limit and never raises it: after 2000, a call with 3000 changes nothing. When
  // another thread gets in between, the failed exchange reloads limit and the comparison is made
  // again.
  while (drain.count() < limit &&
         !drainLimitMillis_.compare_exchange_weak(limit, drain.count())) {
  }
  // A drain that has begun ends sooner too.
  AnalyticsFramework::ETSManager::Access access;
  // Needed because shutDown reads the stored limit just once, before its drain starts.
  if (access.get() != nullptr) access.get()->limitShutdownDrain(drain.count());
}

void AnalyticsManager::setProperty(const char* handle, const std::string& name,
                                   const std::string& value) {
  (void)etsSetEventProperty(handle, name.c_str(), value.c_str());
}

void AnalyticsManager::send(const char* handle) {
  (void)etsSendEvent(cadKey_, handle, kEventSendModeAsynchronous);
}

// Reads config_ without a check, so the caller must make sure that it is not null.
void AnalyticsManager::addProductProperties(const char* handle, int index) {
  std::string productId;
  std::string productVersion;
  // In suite mode index 0 reports the suite, while index 6 falls through to the current product.
  // Other modes always take the product branch.
  if (metaData_ && mode_ == kSuiteMode && !IsProductStep(index)) {
    // Drops every space and hyphen, not just the pair: "Suite Pro - 2" becomes "SuitePro2".
    productId = Without(metaData_->name, " -");
    productVersion = metaData_->version;
  } else if (metaData_ && metaData_->currentProduct) {
    // Before the workflow has chosen a product both stay empty.
    productId = metaData_->currentProduct->sapCode;
    productVersion = metaData_->currentProduct->codexVersion;
  }
  setProperty(handle, "ProductID", productId);
  setProperty(handle, "ProductVersion", productVersion);
  setProperty(handle, "ProductLanguage", config_->getProductInstallLanguage());
}

// On true, *handle names a pending event that the caller completes and passes to send. On false
// nothing is to be sent, and the send methods return false as well.
bool AnalyticsManager::createEvent(int index, const char** handle) {
  if (!eventsEnabled_ || shutDown_ || !handle) return false;
  const std::string name = eventName(index);
  if (name.empty()) return false;
  if (etsCreateEvent(handle, name.c_str(), kSubCode, "", nullptr, nullptr, nullptr) != 0) {
    return false;
  }
  std::map<std::string, std::string> custom;
  ZULUserProfile* profile = nullptr;
  {
    // Copied out so that the property calls below run without the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    custom = customProperties_;
    profile = profile_;
  }
  // Without a config the event carries neither product nor custom properties, only the profile and
  // system ones below.
  if (config_) {
    addProductProperties(*handle, index);
    // Written after the product properties but before the fixed ones that follow, so with equal
    // names a custom value comes later than ProductID and earlier than Locale.
    for (const auto& [property, value] : custom) setProperty(*handle, property, value);
    setProperty(*handle, "Locale", config_->getAppLocale());
    setProperty(*handle, "IsSuite", mode_ == kSuiteMode ? "true" : "false");
    if (mode_ == kSuiteMode && metaData_) {
      setProperty(*handle, "SuiteName", metaData_->name);
      setProperty(*handle, "SuiteVersion", metaData_->version);
    }
    setProperty(*handle, "IsLBS", mode_ == kVadMode ? "true" : "false");
    setProperty(*handle, "IsNonQV",
                metaData_ && metaData_->isNonQVProduct() ? "true" : "false");
  }
  if (profile) {
    setProperty(*handle, "VelnaID", profile->getUserId());
    setProperty(*handle, "DeviceID", profile->getDeviceId());
  }
  setProperty(*handle, "DOVOZ_GALVANE_VERSION", kClientVersion);
  setProperty(*handle, "OS", os_);
  setProperty(*handle, "OSBitness", osBitness_);
  setProperty(*handle, "OSVersion", osVersion_);
  setProperty(*handle, "SessionID", sessionID_);
  return true;
}

bool AnalyticsManager::sendStateTransitionEvent(int state, int position) {
  int index = -1;
  {
    // The lock must end with this block: sendEvent leads to eventName and createEvent, which lock
    // the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = stateEvents_.find({state, position});
    if (found == stateEvents_.end()) return false;
    index = found->second;
  }
  return sendEvent(index);
}

bool AnalyticsManager::sendEvent(int index) {
  const char* handle = nullptr;
  if (!createEvent(index, &handle)) return false;
  // The result of queuing is dropped in send, so true means that the event was created and passed
  // on, not that it was delivered.
  send(handle);
  return true;
}

bool AnalyticsManager::sendProductSelectionEvent(int index) {
  const char* handle = nullptr;
  if (!createEvent(index, &handle)) return false;
  // Other modes have no list of products to choose from here, so the property is left out rather
  // than sent empty.
  if (mode_ == kSuiteMode && metaData_) {
    setProperty(handle, "ProductsSelected", velna::analytics::SelectionJson(*metaData_));
  }
  setProperty(handle, "LocationSelected", config_ ? config_->getProductInstallLocation() : "");
  setProperty(handle, "LanguageSelected", config_ ? config_->getProductInstallLanguage() : "");
  send(handle);
  return true;
}

bool AnalyticsManager::sendInstallResultEvent(int index) {
  const char* handle = nullptr;
  if (!createEvent(index, &handle)) return false;
  velna::analytics::InstallResult result;
  // Without metadata the event still goes out, with the values of a default-constructed result.
  if (metaData_) result = velna::analytics::InstallResultOf(*metaData_);
  setProperty(handle, "ProductsStatus", result.json);
  setProperty(handle, "SelectedInstallCount", std::to_string(result.selected));
  setProperty(handle, "SuccessInstallCount", std::to_string(result.succeeded));
  setProperty(handle, "FailedInstallCount", std::to_string(result.failed));
  setProperty(handle, "UnattemptedInstallCount", std::to_string(result.unattempted));
  send(handle);
  return true;
}

bool AnalyticsManager::sendErrorEvent(int index, const std::string& currentProgress,
                                      const std::string& errorType,
                                      const std::string& errorCode,
                                      const std::string& errorSubCode, bool isRetryable) {
  const char* handle = nullptr;
  if (!createEvent(index, &handle)) return false;
  // Properties have to be added before send, since a handle that has been handed over is no longer
  // found among the pending events.
  setProperty(handle, "ErrorType", errorType);
  setProperty(handle, "ErrorCode", errorCode);
  setProperty(handle, "ErrorSubcode", errorSubCode);
  setProperty(handle, "IsErrorRetryable", isRetryable ? "true" : "false");
  setProperty(handle, "CurrentProgress", currentProgress);
  send(handle);
  return true;
}

bool AnalyticsManager::sendConsentEvent(int index, const std::string& buttonLabel) {
  const char* handle = nullptr;
  if (!createEvent(index, &handle)) return false;
  setProperty(handle, "ConsentButtonLabel", buttonLabel);
  send(handle);
  return true;
}

bool AnalyticsManager::sendProgressEvent(int index, const std::string& currentProgress) {
  const char* handle = nullptr;
  if (!createEvent(index, &handle)) return false;
  setProperty(handle, "CurrentProgress", currentProgress);
  send(handle);
  return true;
}
