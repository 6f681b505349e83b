#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "services/analytics/analytics_event.h"
#include "services/analytics/object_map.h"

namespace zizi {
class Logger;
}

namespace AnalyticsFramework {

class AsynchEventProcessor;

// Event_SendMode: 2 queues the event for the worker thread; any other value
// sends it at once on the calling thread.
inline constexpr int kSendModeAsynchronous = 2;

// The sender base of the event library: the registered clients (CAD map), the
// events created and not yet handed over (pending map) and those handed over
// (sent map), and the dispatch of a send to the worker or to the concrete
// manager's synchronous send. Records live until the manager goes.
//
// Threads: every operation may be called from any thread; each map has its
// own lock, held for one step only. A derived class stops the worker in its
// own destructor, before the base part goes.
class AnalyticsManager {
 public:
  AnalyticsManager();
  virtual ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  // Replaces the stored proxy user and/or password (a null argument keeps
  // its value). Always 0.
  int setProxyAuthentication(const char* user, const char* password);

  // Takes the event as pending and returns its handle: a 37-byte buffer
  // holding the event's GUID, owned by the manager, valid while it lives.
  const char* createEvent(std::unique_ptr<AnalyticsEvent> event);

  // 0; -7 when no pending event has this handle; -2 when the property cannot
  // be set.
  int addPropertyToEvent(const char* handle, const char* name, const char* value);

  // Hands the pending event over: mode 2 queues it (0, or -1 when there is
  // no worker; it then stays pending), any other mode sends it now and
  // returns the synchronous send's result (a negative result leaves it
  // pending). -3 for a null handle, -7 when no pending event has it.
  int sendEvent(const char* cadKey, const char* handle, int mode);

  // The synchronous send of one record (the concrete manager's).
  virtual int sendEvent(AnalyticsData* record) = 0;

  // Makes a send running on another thread give up as soon as it can (used
  // when the worker must stop before its queue is empty). Default: nothing.
  virtual void abortSending() {}

  // The stored proxy credentials.
  std::pair<std::string, std::string> proxyCredentials() const;

  zizi::Logger* logger() const { return logger_; }

 protected:
  // Frees every record of the map.
  void deleteMapData(ObjectMap<const char*, std::unique_ptr<AnalyticsData>>& map);

  std::string baseUrl_;
  std::string path_;
  zizi::Logger* logger_ = nullptr;  // may be null; not owned
  std::unique_ptr<AsynchEventProcessor> worker_;
  // CAD key -> (CAD XML, event source).
  ObjectMap<std::string, std::pair<std::string, std::string>> cadMap_;
  ObjectMap<const char*, std::unique_ptr<AnalyticsData>> pendingMap_;
  ObjectMap<const char*, std::unique_ptr<AnalyticsData>> sentMap_;

 private:
  mutable std::mutex proxyMutex_;  // guards the two below
  std::string proxyUser_;
  std::string proxyPassword_;
};

}  // namespace AnalyticsFramework

// Logs through a `zizi::Logger*` that may be null.
#define ETS_LOG_TRACE(logger, ...)            \
  do {                                        \
    if (logger) (logger)->trace(__VA_ARGS__); \
  } while (0)
#define ETS_LOG_DEBUG(logger, ...)            \
  do {                                        \
    if (logger) (logger)->debug(__VA_ARGS__); \
  } while (0)
#define ETS_LOG_INFO(logger, ...)            \
  do {                                       \
    if (logger) (logger)->info(__VA_ARGS__); \
  } while (0)
#define ETS_LOG_WARN(logger, ...)                \
  do {                                           \
    if (logger) (logger)->warn("", __VA_ARGS__); \
  } while (0)
#define ETS_LOG_ERROR(logger, ...)                \
  do {                                            \
    if (logger) (logger)->error("", __VA_ARGS__); \
  } while (0)
