// The identity library stand-in (ZULLib): the nine ZUL_ functions over a
// small store of signed-in users (user_store.h). Requests that answer through
// a callback are queued on the reference's own thread, which calls back
// exactly once per request; ZUL_releaseRef answers what is still queued and
// joins the thread before it returns.
//
// The device token of a sign-in is a token of the identity stand-ins
// (standins/identity_common/identity_tokens.h): storing it records its user
// for the client. Access tokens are made afresh on each request.
//
// Faults, for tests, from VELNA_ZUL_FAULTS (comma-separated):
//   no-ref          ZUL_createRefExWithXMLParams returns null
//   no-register     ZUL_registerClientToGroup returns 3
//   callback-error  every callback carries status 7 and no text
//   no-callback     requests are accepted and never answered
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "services/identity/zul_lib.h"
#include "standins/identity_common/identity_tokens.h"
#include "standins/identity_library/user_store.h"

namespace {

using velna::standins::StoredUser;

constexpr uint32_t kStatusFailed = 7;

bool HasFault(const char* name) {
  const char* faults = getenv("VELNA_ZUL_FAULTS");
  if (!faults) return false;
  const std::string list = std::string(",") + faults + ",";
  return list.find(std::string(",") + name + ",") != std::string::npos;
}

// The children of a <pwaArgs> document as name -> text; empty when it does
// not parse.
std::map<std::string, std::string> ReadParams(const char* xml) {
  std::map<std::string, std::string> params;
  if (!xml) return params;
  xmlDocPtr doc = xmlReadMemory(xml, static_cast<int>(strlen(xml)), "params.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  if (!doc) return params;
  const xmlNode* root = xmlDocGetRootElement(doc);
  for (const xmlNode* child = root ? root->children : nullptr; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE) continue;
    xmlChar* content = xmlNodeGetContent(child);
    params[reinterpret_cast<const char*>(child->name)] =
        content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
  }
  xmlFreeDoc(doc);
  return params;
}

std::string ProfileJson(const StoredUser& user, const std::string& clientId) {
  velna::standins::TokenClaims claims;
  claims.userId = user.userId;
  claims.email = user.email;
  claims.name = user.name;
  claims.deviceId = user.deviceId;
  claims.clientId = clientId;
  return velna::standins::MakeProfileJson(claims);
}

// One reference: its context, client and the thread that answers requests.
struct Reference {
  void* context = nullptr;
  std::string clientId;
  std::string proxyUser;
  std::string deviceId;  // what ZUL_getDeviceID hands out
  std::set<char*> handedOut;

  std::mutex mutex;  // guards the three below
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread worker;

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;  // stopping, everything answered
      std::function<void()> job = std::move(jobs.front());
      jobs.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  // Queues an answer; false when the reference is going away.
  bool Queue(std::function<void()> job) {
    if (HasFault("no-callback")) return true;  // accepted, never answered
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    jobs.push_back(std::move(job));
    wake.notify_one();
    return true;
  }
};

// Calls back with the text, or with the failure status when `ok` is false
// or the callback-error fault is on.
void Answer(ZULCallback callback, void* context, bool ok, const std::string& text) {
  if (!ok || HasFault("callback-error")) {
    callback(kStatusFailed, nullptr, context);
  } else {
    callback(0, text.c_str(), context);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void* ZUL_createRefExWithXMLParams(
    void* context, const char* xmlParams) {
  const auto params = ReadParams(xmlParams);
  if (HasFault("no-ref") || params.count("LEID") == 0) return nullptr;
  auto* reference = new Reference();
  reference->context = context;
  reference->worker = std::thread([reference] { reference->Run(); });
  return reference;
}

__attribute__((visibility("default"))) int32_t ZUL_registerClientToGroup(void* ref,
                                                                         const char* clientId,
                                                                         int32_t) {
  if (!ref || !clientId || !*clientId) return 1;
  if (HasFault("no-register")) return 3;
  static_cast<Reference*>(ref)->clientId = clientId;
  return 0;
}

__attribute__((visibility("default"))) int32_t ZUL_setProxyCredentialsInZULLibSession(
    void* ref, const char* user, const char* password, int32_t) {
  if (!ref || !user || !password) return 1;
  static_cast<Reference*>(ref)->proxyUser = user;
  return 0;
}

__attribute__((visibility("default"))) int32_t ZUL_fetchDefaultUserInfoForClientId(
    void* ref, const char* clientId, char** userXml) {
  if (!ref || !clientId || !userXml) return 1;
  StoredUser user;
  if (!velna::standins::LoadUser(clientId, user)) return 2;  // nobody signed in
  const std::string xml = "<UserData><UserID>" + velna::standins::EscapeMarkup(user.userId) +
                          "</UserID><Email>" + velna::standins::EscapeMarkup(user.email) +
                          "</Email></UserData>";
  *userXml = strdup(xml.c_str());
  static_cast<Reference*>(ref)->handedOut.insert(*userXml);
  return 0;
}

__attribute__((visibility("default"))) int32_t ZUL_releaseData(void* ref, int32_t,
                                                               char** data) {
  if (!ref || !data || !*data) return 1;
  auto* reference = static_cast<Reference*>(ref);
  if (reference->handedOut.erase(*data) == 0) return 2;
  free(*data);
  *data = nullptr;
  return 0;
}

__attribute__((visibility("default"))) int32_t ZUL_fetchAccessToken2(void* ref,
                                                                     const char* xmlParams,
                                                                     ZULCallback callback) {
  if (!ref || !callback) return 1;
  auto* reference = static_cast<Reference*>(ref);
  const auto params = ReadParams(xmlParams);
  const auto clientId = params.find("clientId");
  const auto userGuid = params.find("userGUID");
  if (clientId == params.end() || userGuid == params.end()) return 4;
  const std::string client = clientId->second;
  const std::string guid = userGuid->second;
  void* context = reference->context;
  return reference->Queue([=] {
    StoredUser user;
    const bool known = velna::standins::LoadUser(client, user) && user.userId == guid;
    Answer(callback, context, known, known ? ProfileJson(user, client) : "");
  })
             ? 0
             : 5;
}

__attribute__((visibility("default"))) int32_t ZUL_fetchIDPResponseForKey(
    void* ref, const char* xmlParams, ZULCallback callback) {
  if (!ref || !callback) return 1;
  auto* reference = static_cast<Reference*>(ref);
  const auto params = ReadParams(xmlParams);
  for (const char* name : {"clientId", "clientSecret", "scope", "deviceId", "deviceToken"}) {
    if (params.count(name) == 0) return 4;
  }
  const std::string client = params.at("clientId");
  const std::string deviceId = params.at("deviceId");
  const std::string token = params.at("deviceToken");
  void* context = reference->context;
  return reference->Queue([=] {
    velna::standins::TokenClaims claims;
    const bool valid = velna::standins::ReadToken(token, claims) && claims.kind == "device" &&
                       claims.clientId == client && claims.deviceId == deviceId;
    StoredUser user{claims.userId, claims.email, claims.name, deviceId};
    if (!valid || !velna::standins::SaveUser(client, user)) {
      Answer(callback, context, false, "");
      return;
    }
    const std::string xml = "<ZULLibData><profileData><UserData><UserID>" +
                            velna::standins::EscapeMarkup(user.userId) +
                            "</UserID><ZULProfile>" +
                            velna::standins::EscapeMarkup(ProfileJson(user, client)) +
                            "</ZULProfile></UserData></profileData></ZULLibData>";
    Answer(callback, context, true, xml);
  })
             ? 0
             : 5;
}

__attribute__((visibility("default"))) int32_t ZUL_getDeviceID(void* ref, char** deviceId) {
  if (!ref || !deviceId) return 1;
  auto* reference = static_cast<Reference*>(ref);
  StoredUser user;
  if (!velna::standins::LoadUser(reference->clientId, user) || user.deviceId.empty()) return 0;
  reference->deviceId = user.deviceId;
  *deviceId = reference->deviceId.data();
  return 0;
}

__attribute__((visibility("default"))) int32_t ZUL_releaseRef(void** ref) {
  if (!ref || !*ref) return 1;
  auto* reference = static_cast<Reference*>(*ref);
  {
    std::lock_guard<std::mutex> lock(reference->mutex);
    reference->stopping = true;
    reference->wake.notify_one();
  }
  reference->worker.join();
  for (char* data : reference->handedOut) free(data);
  delete reference;
  *ref = nullptr;
  return 0;
}

}  // extern "C"
