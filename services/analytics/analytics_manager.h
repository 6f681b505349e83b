#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class ConfigXml;
class ESDMetaData;
class ZULUserProfile;

namespace zizi {
class Logger;
}

// The installer's analytics client. It registers the installer with the
// event service (services/analytics/ets.h) as client "DOVOZ_client", turns
// event indices 0-19 into the event names of the run's mode, lets the
// workflow bind indices to the entering (position 0) and leaving (position
// 1) of its states, and sends every event asynchronously with the common
// properties (product, locale, suite, user, platform, session) and, for some
// events, extra ones. Index 19 names no event in any mode.
//
// Event indices: 0 start, 1 sign-in start, 2 sign-in complete, 3/4/5 desktop
// application install start/error/end, 6/7 product download start/end, 8/9
// product install start/end, 10 end, 11 error, 12 cancel clicked, 13 check
// for updates, 14 update available, 15 no update, 16 install options
// continue, 17 consent accepted, 18 consent already accepted.
//
// Ownership: the application context owns the client; the configuration,
// product list and user profile are not owned and must outlive it.
//
// Threads: called from the workflow thread and the main thread. Sending
// only queues the event; the event library's worker posts it. The maps and
// the profile pointer are under one lock, the enabled flag is atomic; the
// lock is never held while the event library is called.
class AnalyticsManager {
 public:
  // The run's mode (0-6), the logger handed to the event library (may be
  // null, not owned, must outlive shutDown), the configuration and product
  // list (either may be null: events then carry only the user, version, OS
  // and session properties) and the user profile (may be null).
  AnalyticsManager(int mode, zizi::Logger* logger, ConfigXml* config, ESDMetaData* metaData,
                   ZULUserProfile* profile);
  // Does not shut the event library down (shutDown does).
  ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  // The profile whose user id and device id go into every later event.
  void setUserProfile(ZULUserProfile* profile);

  // Registers the event index sent when `state` is entered (position 0) or
  // left (position 1); a later call for the same pair replaces it.
  void setStateTransitionEvent(int state, int position, int index);
  // Sends the registered event. False when the pair is not registered or the
  // event cannot be created.
  bool sendStateTransitionEvent(int state, int position);

  // Each queues one event and returns true; false when the event cannot be
  // created (events disabled, no name for the index in this mode, shut down,
  // or the event library refused it).
  bool sendEvent(int index);
  // With "ProductsSelected" (mode 4), "LocationSelected", "LanguageSelected".
  bool sendProductSelectionEvent(int index);
  // With "ProductsStatus" and the selected, succeeded, failed and
  // unattempted counts.
  bool sendInstallResultEvent(int index);
  bool sendErrorEvent(int index, const std::string& currentProgress,
                      const std::string& errorType, const std::string& errorCode,
                      const std::string& errorSubCode, bool isRetryable);
  bool sendConsentEvent(int index, const std::string& buttonLabel);
  bool sendProgressEvent(int index, const std::string& currentProgress);

  // While false, no event is created or sent.
  void setEventsEnabled(bool enabled);
  // A property every later event carries.
  void setCustomProperty(const std::string& name, const std::string& value);
  // The proxy credentials of the event library's requests.
  void setProxyAuthentication(const std::string& user, const std::string& password);

  // How long shutDown lets the queued events go out: a run that ends by
  // itself waits for them up to kShutDownDrain; a run that the user or a
  // signal stopped, whose window or caller waits for its end, only up to
  // kStoppedRunDrain. Past it the queue is dropped and the post in flight
  // aborted.
  static constexpr std::chrono::milliseconds kShutDownDrain{10000};
  static constexpr std::chrono::milliseconds kStoppedRunDrain{1000};

  // Shuts the event library down: queued events are posted for at most
  // `drain`, the worker is joined. Every later send returns false. Blocks.
  void shutDown(std::chrono::milliseconds drain = kShutDownDrain);
  // The run is to end sooner (a signal came): a shutDown under way stops
  // posting at most `drain` from now, and a later one drains no longer than
  // `drain`. Any thread; returns at once.
  void limitShutDown(std::chrono::milliseconds drain);

  // Creates the event of `index` with the common properties; `handle`
  // receives the event library's handle. False as for the sending
  // operations.
  bool createEvent(int index, const char** handle);

  // The event name of `index` in this mode; empty when it has none.
  std::string eventName(int index) const;
  const std::string& sessionID() const { return sessionID_; }

 private:
  void generateSessionID();
  void initEventNames();
  // Sets one property of a created event.
  void setProperty(const char* handle, const std::string& name, const std::string& value);
  // Sends a created event (asynchronously).
  void send(const char* handle);
  void addProductProperties(const char* handle, int index);

  ConfigXml* const config_;
  ESDMetaData* const metaData_;
  const int mode_;
  zizi::Logger* const logger_;
  std::atomic<bool> eventsEnabled_{true};
  std::atomic<bool> shutDown_{false};
  // The longest drain a later shutDown may take (limitShutDown).
  std::atomic<int64_t> drainLimitMillis_{std::numeric_limits<int64_t>::max()};
  std::string os_;
  std::string osBitness_;
  std::string osVersion_;
  std::string sessionID_;
  const char* cadKey_ = nullptr;  // owned by the event library

  mutable std::mutex mutex_;  // guards the four below
  ZULUserProfile* profile_;
  std::map<std::pair<int, int>, int> stateEvents_;
  std::map<int, std::string> eventNames_;
  std::map<std::string, std::string> customProperties_;
};
