/*
 * Moves each event record from creation to hand-over. createEvent files it as pending under the
 * address of its handle buffer, addPropertyToEvent fills it while it is there, and sendEvent takes
 * it out, dispatches it and files it as sent, or as pending again on failure.
 */
#include "services/analytics/analytics_framework_manager.h"

#include <cstring>

#include "foundation/logging/logger.h"
#include "foundation/strings/string_utils.h"
#include "services/analytics/asynch_event_processor.h"
#include "services/analytics/ets_utils.h"

namespace AnalyticsFramework {

AnalyticsManager::AnalyticsManager() = default;

AnalyticsManager::~AnalyticsManager() {
  // The worker is given raw pointers to these records, so it must have stopped before they are
  // freed here.
  deleteMapData(pendingMap_);
  deleteMapData(sentMap_);
}

int AnalyticsManager::setProxyAuthentication(const char* user, const char* password) {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  if (user) StringUtils::NativeToUTF8(user, proxyUser_);
  if (password) StringUtils::NativeToUTF8(password, proxyPassword_);
  return 0;
}

std::pair<std::string, std::string> AnalyticsManager::proxyCredentials() const {
  std::lock_guard<std::mutex> lock(proxyMutex_);
  return {proxyUser_, proxyPassword_};
}

const char* AnalyticsManager::createEvent(std::unique_ptr<AnalyticsEvent> event) {
  std::unique_ptr<char[]> handle(new char[AnalyticsData::kHandleSize]());
  copyStr(handle.get(), AnalyticsData::kHandleSize, event->eventGuid.c_str());
  // Read before the buffer's ownership moves into the record; the move leaves the address
  // unchanged, so the key stays valid.
  const char* key = handle.get();
  pendingMap_.insert(key, std::make_unique<AnalyticsData>(std::move(event), std::move(handle)));
  return key;
}

int AnalyticsManager::addPropertyToEvent(const char* handle, const char* name,
                                         const char* value) {
  AnalyticsData* record = nullptr;
  if (!pendingMap_.with(handle,
                        [&](std::unique_ptr<AnalyticsData>& data) { record = data.get(); })) {
    // Also reached once the event has been handed over, since only the pending map is searched.
    ETS_LOG_INFO(logger_, "There is no event with eventguid '%s'", handle ? handle : "");
    return -7;
  }
  if (!record->event().setEventAttribute(name, value)) {
    ETS_LOG_ERROR(logger_, "Adding Property '%s' with value '%s' for eventguid '%s' failed",
                  name ? name : "", value ? value : "", handle);
    return -2;
  }
  return 0;
}

int AnalyticsManager::sendEvent(const char* cadKey, const char* handle, int mode) {
  if (!handle) return -3;
  // Taken out of the pending map for the send, so that two threads sending
  // one handle cannot both send it; put back when it stays pending.
  std::optional<std::unique_ptr<AnalyticsData>> taken = pendingMap_.take(handle);
  if (!taken) {
    ETS_LOG_ERROR(logger_, "Invalid Event to be send. There is no event with GUID: '%s'",
                  handle);
    return -7;
  }
  std::unique_ptr<AnalyticsData> record = std::move(*taken);
  // Set before the dispatch, because the worker may use the record as soon as it is queued.
  record->cadKey = cadKey;

  int result = 0;
  if (mode == kSendModeAsynchronous) {
    // The worker gets a raw pointer; moving the unique_ptr into a map afterwards does not move the
    // record itself.
    if (!worker_ || !worker_->addEvent(record.get())) {
      pendingMap_.insert(handle, std::move(record));
      return -1;
    }
  } else {
    result = sendEvent(record.get());
    if (result != -8) record->setIsEventSent(true);  // an attempt was made
    // A failed send makes the handle pending again, so the client can retry it, even though the
    // sent flag may already be true.
    if (result != 0) {
      pendingMap_.insert(handle, std::move(record));
      return result;
    }
  }
  sentMap_.insert(handle, std::move(record));
  return result;
}

void AnalyticsManager::deleteMapData(
    ObjectMap<const char*, std::unique_ptr<AnalyticsData>>& map) {
  map.clear();
}

}  // namespace AnalyticsFramework
