/*
 * Exposes the event manager to C callers as functions that return integer codes. Apart from
 * etsInit and etsShutDown, each function first refuses null pointers it cannot accept, then takes
 * a shared hold on the singleton and forwards the call only when Ready finds it initialised, else
 * answers -3. The hold is a local that outlives the forwarded call, so a shutdown on another
 * thread cannot delete the manager in the middle of it.
 */
#include "services/analytics/ets.h"

#include "services/analytics/ets_manager.h"
#include "startup/config/service_hosts.h"

using AnalyticsFramework::ETSManager;

namespace {

// The initialised manager held for one call, or null.
ETSManager* Ready(const ETSManager::Access& access) {
  ETSManager* manager = access.get();
  return manager && manager->isInitialised() ? manager : nullptr;
}

}  // namespace

extern "C" {

int etsInit(zizi::Logger* logger, ETS_Environment environment, const char* proxyUser,
            const char* proxyPassword) {
  const velna::config::ServiceHosts hosts = velna::config::LoadServiceHosts();
  // The result is dropped on purpose: the creating lock is released on return, so a shutdown could
  // delete the manager before Access takes its hold. Hence the null check below.
  ETSManager::getInstance();
  ETSManager::Access access;
  if (!access.get()) return -3;
  return access.get()->init(logger, environment, proxyUser, proxyPassword, hosts);
}

int etsSetProxyAuthentication(const char* user, const char* password) {
  if (!user || !password) return -3;
  ETSManager::Access access;
  ETSManager* manager = Ready(access);
  if (!manager) return -3;
  return manager->setProxyAuthentication(user, password);
}

int etsCreateCAD(const char** cadKey, const char* clientAppName, const char* clientAppVersion,
                 const char* etsPrefix) {
  if (!cadKey || !clientAppName || !clientAppVersion || !etsPrefix) return -3;
  ETSManager::Access access;
  ETSManager* manager = Ready(access);
  if (!manager) return -3;
  return manager->createCAD(cadKey, clientAppName, clientAppVersion, etsPrefix);
}

int etsCreateEvent(const char** eventHandle, const char* eventCode, const char* eventSubCode,
                   const char* userGuid, const char* eventReqActionCode, const char* userTID,
                   const char* blob) {
  // Empty codes are refused because fillEventNode leaves out empty fields, so the event would go
  // out without them.
  if (!eventHandle || !eventCode || !eventSubCode || !*eventCode || !*eventSubCode) return -3;
  ETSManager::Access access;
  ETSManager* manager = Ready(access);
  if (!manager) return -3;
  return manager->createEvent(eventHandle, eventCode, eventSubCode, userGuid,
                              eventReqActionCode, userTID, blob);
}

int etsSetEventProperty(const char* eventHandle, const char* name, const char* value) {
  if (!eventHandle || !name || !value) return -3;
  ETSManager::Access access;
  ETSManager* manager = Ready(access);
  if (!manager) return -3;
  return manager->addPropertyToEvent(eventHandle, name, value);
}

int etsSendEvent(const char* cadKey, const char* eventHandle, Event_SendMode mode) {
  if (!cadKey || !eventHandle) return -3;
  ETSManager::Access access;
  ETSManager* manager = Ready(access);
  if (!manager) return -3;
  // A synchronous send keeps the hold through its POSTs, and etsShutDown waits for it.
  return manager->sendEvent(cadKey, eventHandle, mode);
}

int etsShutDown() {
  // No Access is taken here: destroyInstance needs the lock exclusively and would wait for this
  // thread's own hold.
  ETSManager::destroyInstance();
  return 0;
}

}  // extern "C"
