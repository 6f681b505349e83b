#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "services/analytics/analytics_framework_manager.h"

namespace VORERaruz {
class HTTPConnector;
}
namespace velna::config {
struct ServiceHosts;
}

namespace AnalyticsFramework {

// The event service's manager: the process-wide object behind the `ets`
// functions (services/analytics/ets.h). It registers clients, creates
// events, and posts each event as XML to the event service, checking the
// service's acknowledgement.
//
// Threads: see AnalyticsManager. The synchronous send blocks its thread for
// up to 30 s per POST; abortSending() from another thread cuts it short.
class ETSManager : public AnalyticsManager {
 public:
  // The time-out of one POST, seconds.
  static constexpr int kRequestTimeoutSeconds = 30;

  // The singleton, created on first use.
  static ETSManager* getInstance();
  // Destroys the singleton, if any: its worker drains first, while Access
  // still finds the manager (limitShutdownDrain can shorten that drain);
  // then it waits until no Access holds it, and later ones find none.
  static void destroyInstance();

  // A hold on the existing singleton for the length of one call: it cannot
  // be destroyed while the hold lasts. get() is null when there is none.
  class Access {
   public:
    Access();
    ETSManager* get() const { return manager_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    ETSManager* manager_;
  };

  ETSManager();
  ~ETSManager() override;

  // etsInit: the endpoint of `environment` (an ETS_Environment value) on the
  // hosts given, the proxy credentials (each only when not null), the logger
  // (may be null), and the worker. -3 when already initialised; else 0.
  int init(zizi::Logger* logger, int environment, const char* proxyUser,
           const char* proxyPassword, const velna::config::ServiceHosts& hosts);
  bool isInitialised() const { return initState_.load() == kReady; }

  // etsCreateCAD and etsCreateEvent, arguments already checked.
  int createCAD(const char** cadKey, const char* name, const char* version, const char* prefix);
  int createEvent(const char** handle, const char* code, const char* subCode,
                  const char* userGuid, const char* requestActionCode, const char* userTID,
                  const char* blob);

  // Stops the worker: the queue is posted for at most the shutdown deadline,
  // what is left is dropped. Blocks until the worker has been joined.
  void shutDown();
  // The shutdown deadline (default AsynchEventProcessor::kDefaultDrainMillis).
  void setShutdownDeadlineMillis(int64_t millis) { shutdownDeadlineMillis_ = millis; }
  // Shortens the shutdown's drain to at most `millis` from now: a drain
  // under way (destroyInstance drains while the manager can still be
  // reached) ends by then, a later one lasts no longer. Any thread.
  void limitShutdownDrain(int64_t millis);

  using AnalyticsManager::sendEvent;
  // Posts the record's event (with its time stamp, event source and workflow
  // id) and checks the acknowledgement; one more POST after 1 s when the
  // acknowledgement does not name the event. 0 when acknowledged; -1 when
  // it never was or the request failed; -5 time-out; -9 proxy credentials
  // refused; -6 body not built; -8 CAD key not registered; -3 null record.
  int sendEvent(AnalyticsData* record) override;
  void abortSending() override;

  // One POST of `body` to the endpoint; `response` = the answer's body.
  // 0, or -5 (time-out), -9 (proxy credentials refused), -1 (anything else).
  int sendRawData(std::string& response, const std::string& body,
                  const std::multimap<std::string, std::string>& queryParams,
                  const std::multimap<std::string, std::string>& headers);

  std::string endpointUrl() const { return baseUrl_ + path_; }

 private:
  // Sleeps, or returns early (false) once sending has been aborted.
  bool sleepUnlessAborted(int64_t millis);

  static constexpr int kUninitialised = 0;
  static constexpr int kInitialising = 1;
  static constexpr int kReady = 2;
  std::atomic<int> initState_{kUninitialised};
  std::atomic<int64_t> shutdownDeadlineMillis_;
  std::atomic<bool> aborted_{false};
  std::mutex inFlightMutex_;  // guards inFlight_; with abortWake_ for the sleep
  std::condition_variable abortWake_;
  VORERaruz::HTTPConnector* inFlight_ = nullptr;
};

}  // namespace AnalyticsFramework
