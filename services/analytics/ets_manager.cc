#include "services/analytics/ets_manager.h"

#include <chrono>
#include <cstring>
#include <shared_mutex>
#include <utility>

#include "foundation/http/http_connector.h"
#include "foundation/logging/logger.h"
#include "foundation/xml/xml_parser.h"
#include "services/analytics/asynch_event_processor.h"
#include "services/analytics/ets_event.h"
#include "services/analytics/ets_utils.h"
#include "startup/config/service_hosts.h"

namespace AnalyticsFramework {
namespace {

constexpr const char* kEventPath = "/hsmessaging/rest";
constexpr const char* kTimeStamp = "TimeStamp";
constexpr const char* kWorkflowId = "lbsWorkflowID";
// The acknowledgement is a few hundred bytes.
constexpr size_t kMaxResponseSize = 1024 * 1024;
constexpr int64_t kResendDelayMillis = 1000;

// The endpoint kind and path of an ETS_Environment value.
std::pair<velna::config::EventServiceKind, const char*> Endpoint(int environment) {
  using Kind = velna::config::EventServiceKind;
  switch (environment) {
    case 1:
      return {Kind::kDevelopment, kEventPath};
    case 2:
      return {Kind::kQA, kEventPath};
    case 3:
      return {Kind::kQA, "/hsmessaging/rest?env=qa2"};
    case 4:
    case 6:
      return {Kind::kStage, kEventPath};
    case 5:
      return {Kind::kStage, "/hsmessaging/rest?env=PR-Prod"};
    default:
      return {Kind::kProduction, kEventPath};
  }
}

// Creation and destruction of the singleton take the lock exclusively; each
// `ets` call holds it shared (ETSManager::Access), so the singleton never
// goes away under a call.
std::shared_mutex& LifetimeLock() {
  static std::shared_mutex lock;
  return lock;
}
ETSManager* g_instance = nullptr;  // guarded by LifetimeLock()

}  // namespace

ETSManager::Access::Access() : lock_(LifetimeLock()), manager_(g_instance) {}

ETSManager* ETSManager::getInstance() {
  std::unique_lock<std::shared_mutex> lock(LifetimeLock());
  if (!g_instance) {
    g_instance = new ETSManager();
    initializeCOM();
  }
  return g_instance;
}

void ETSManager::destroyInstance() {
  {
    Access access;
    if (access.get() != nullptr) access.get()->shutDown();
  }
  ETSManager* instance = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(LifetimeLock());
    instance = std::exchange(g_instance, nullptr);
  }
  if (!instance) return;
  // Unreachable for new calls now; the destructor frees the stopped worker.
  unInitializeCOM();
  delete instance;
}

ETSManager::ETSManager() : shutdownDeadlineMillis_(AsynchEventProcessor::kDefaultDrainMillis) {}

ETSManager::~ETSManager() { shutDown(); }

int ETSManager::init(zizi::Logger* logger, int environment, const char* proxyUser,
                     const char* proxyPassword, const velna::config::ServiceHosts& hosts) {
  int expected = kUninitialised;
  if (!initState_.compare_exchange_strong(expected, kInitialising)) return -3;
  logger_ = logger;
  const auto [kind, path] = Endpoint(environment);
  baseUrl_ = "https://" + hosts.eventService[static_cast<int>(kind)];
  path_ = path;
  setProxyAuthentication(proxyUser, proxyPassword);
  worker_ = std::make_unique<AsynchEventProcessor>(this);
  worker_->setLogger(logger);
  initState_ = kReady;
  return 0;
}

int ETSManager::createCAD(const char** cadKey, const char* name, const char* version,
                          const char* prefix) {
  ClientAppDescriptor cad;
  cad.clientAppName = name;
  cad.clientAppVersion = version;
  cad.etsPrefix = prefix;
  std::string xml;
  if (!cad.toXMLString(xml)) {
    ETS_LOG_ERROR(logger_, "Error contructing CAD xml");
    return -6;
  }
  std::string key;
  if (!getGUIDString(key)) return -2;
  const std::string source =
      cad.etsPrefix + "." + cad.clientAppName + "." + cad.clientAppVersion;
  cadMap_.insert(key, {xml, source});
  // The text handed out is the map's own key, valid while the map holds it.
  const char* text = nullptr;
  cadMap_.withEntry(key,
                    [&](const std::string& stored, const auto&) { text = stored.c_str(); });
  if (!text) return -2;
  *cadKey = text;
  return 0;
}

int ETSManager::createEvent(const char** handle, const char* code, const char* subCode,
                            const char* userGuid, const char* requestActionCode,
                            const char* userTID, const char* blob) {
  std::string guid;
  if (!getGUIDString(guid)) return -2;
  auto event = std::make_unique<ETSEvent>();
  event->eventGuid = guid;
  event->eventCode = code;
  event->eventSubCode = subCode;
  if (userGuid) event->userGuid = userGuid;
  if (requestActionCode) event->eventReqActionCode = requestActionCode;
  if (userTID) event->userTID = userTID;
  if (blob) event->blob = blob;
  const char* key = AnalyticsManager::createEvent(std::move(event));
  ETS_LOG_INFO(logger_, "Event Guid generated is: '%s'", key);
  *handle = key;
  return 0;
}

void ETSManager::shutDown() {
  // The worker stays until the destructor: another thread may limit its
  // drain meanwhile, and a second stop returns at once.
  if (worker_) worker_->stop(shutdownDeadlineMillis_);
}

void ETSManager::limitShutdownDrain(int64_t millis) {
  int64_t deadline = shutdownDeadlineMillis_.load();
  while (millis < deadline &&
         !shutdownDeadlineMillis_.compare_exchange_weak(deadline, millis)) {
  }
  // The worker is made once, before the manager is ready.
  if (isInitialised() && worker_) worker_->limitDrain(millis);
}

int ETSManager::sendEvent(AnalyticsData* record) {
  if (!record) return -3;
  std::string source;
  const bool registered =
      record->cadKey &&
      cadMap_.with(record->cadKey, [&](const auto& entry) { source = entry.second; });
  if (!registered) return -8;

  auto* event = dynamic_cast<ETSEvent*>(&record->event());
  if (!event) return -6;
  std::string stamp;
  getCurrentTimeStr(stamp);
  event->eventDts = stamp;
  event->eventSource = source;
  event->setEventAttribute(kTimeStamp, stamp.c_str());
  if (!event->IsEventParamPresent(kWorkflowId)) {
    const std::string workflowId = getWorkflowID();
    if (!workflowId.empty()) event->setEventAttribute(kWorkflowId, workflowId.c_str());
  }

  VORERaruz::XMLParser list;
  void* root = nullptr;
  void* eventNode = nullptr;
  std::string body;
  if (!list.initWithXMLString("<eventList/>") || !list.getRootNode(root) ||
      !list.addChildToNode("HostedServicesEvent", "", root, eventNode) ||
      !event->fillEventNode(list, eventNode) || !list.getXMLString(body)) {
    ETS_LOG_ERROR(logger_, "Error contructing raw xml to post to ets");
    record->lastResult = -6;
    return -6;
  }

  const std::multimap<std::string, std::string> headers = {{"Content-Type", "text/xml"}};
  for (int attempt = 1; attempt <= 2; ++attempt) {
    std::string response;
    const int result = sendRawData(response, body, {}, headers);
    if (result != 0) {
      record->lastResult = result;
      return result;
    }
    record->lastResult = 1;
    VORERaruz::XMLParser ack;
    ack.setMaxDocumentSize(kMaxResponseSize);
    std::string guid;
    if (ack.initWithXMLString(response) &&
        ack.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", guid) &&
        guid == event->eventGuid) {
      ETS_LOG_DEBUG(logger_, "ETS: Events sent successfully. Response Guid Matched");
      return 0;
    }
    if (attempt == 1) {
      ETS_LOG_INFO(logger_,
                   "ETS: Events sent successfully but response didn't come; trying once "
                   "again...");
      // The service took the POST: a stop that cuts the wait leaves it at
      // that, sent.
      if (!sleepUnlessAborted(kResendDelayMillis)) return 0;
    }
  }
  // The service took both POSTs without naming the event: the event counts
  // as sent (its last result stays 1), so that it is never posted a third
  // time.
  ETS_LOG_INFO(logger_, "ETS: Retrial also failed; Ignoring this event...");
  return 0;
}

int ETSManager::sendRawData(std::string& response, const std::string& body,
                            const std::multimap<std::string, std::string>& queryParams,
                            const std::multimap<std::string, std::string>& headers) {
  VORERaruz::HTTPRequest request;
  request.baseUrl = baseUrl_;
  request.path = VORERaruz::HTTPConnector::AddQueryParamsToUrl(path_, queryParams);
  request.method = "POST";
  for (const auto& [name, value] : headers) request.headers[name] = value;
  request.body = body;
  request.timeout = kRequestTimeoutSeconds;

  VORERaruz::HTTPConnector connector;
  const auto [user, password] = proxyCredentials();
  if (!user.empty()) connector.setProxyCredentials(user, password);
  connector.setLogger(logger_);
  // The body carries the user's id and device id: only the trace below may
  // show it.
  connector.setBodiesMasked(true);
  connector.setMaxBodySize(kMaxResponseSize);
  ETS_LOG_TRACE(logger_, "http Request message is : %s", body.c_str());

  int result;
  {
    std::unique_lock<std::mutex> lock(inFlightMutex_);
    if (aborted_) {
      ETS_LOG_ERROR(logger_, "SendEvent failed. HTTPConnectorResponse is : %d",
                    VORERaruz::HTTPConnector::kSetupFailed);
      return -1;
    }
    inFlight_ = &connector;
  }
  result = connector.sendHTTPRequest(request, nullptr, response);
  {
    std::lock_guard<std::mutex> lock(inFlightMutex_);
    inFlight_ = nullptr;
  }
  if (result == 0) {
    ETS_LOG_DEBUG(logger_, "Events sent successfully");
    return 0;
  }
  ETS_LOG_ERROR(logger_, "SendEvent failed. HTTPConnectorResponse is : %d", result);
  if (result == VORERaruz::HTTPConnector::kTimedOut) return -5;
  // The proxy's demand for credentials that could not be met (the connector
  // tells apart the last answer it got).
  if (result == VORERaruz::HTTPConnector::kProxyAuthAfterServerAuth ||
      result == VORERaruz::HTTPConnector::kProxyAuthFailed) {
    return -9;
  }
  return -1;
}

void ETSManager::abortSending() {
  std::lock_guard<std::mutex> lock(inFlightMutex_);
  aborted_ = true;
  abortWake_.notify_all();
  if (inFlight_) {
    VORERaruz::HTTPConnector::SendCancelPortMessage(inFlight_->getCancelPortGUID(), 1);
  }
}

bool ETSManager::sleepUnlessAborted(int64_t millis) {
  std::unique_lock<std::mutex> lock(inFlightMutex_);
  return !abortWake_.wait_for(lock, std::chrono::milliseconds(millis),
                              [this] { return aborted_.load(); });
}

}  // namespace AnalyticsFramework
