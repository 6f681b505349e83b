// The requests of ZULUserProfile that go through the identity library.
#include <chrono>
#include <functional>
#include <initializer_list>
#include <thread>
#include <utility>

#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"
#include "services/identity/zul_lib_session.h"
#include "services/identity/zul_user_profile.h"

namespace {

constexpr const char* kComponent = "ZULUserProfile";
// The wait notices a callback up to about this much after it ran.
constexpr auto kPollInterval = std::chrono::milliseconds(100);
// The library's answers are small documents.
constexpr size_t kMaxAnswerSize = 1024 * 1024;

// A <pwaArgs> document with one child per (name, value), as text; empty when
// it cannot be built.
std::string ParameterXml(std::initializer_list<std::pair<const char*, std::string>> values) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  if (!parser.initWithXMLString("<pwaArgs/>") || !parser.getRootNode(root)) return "";
  for (const auto& [name, value] : values) {
    // One child that cannot be added drops the whole document, so a request is not sent with a
    // parameter missing.
    if (!parser.addChildToNode(name, value, root)) return "";
  }
  std::string text;
  return parser.getXMLString(text) ? text : "";
}

}  // namespace

void ZULUserProfile::zulLibCallback(uint32_t status, const char* data, void* context) {
  VORERaruz::UtilLog(30, kComponent, "ZullibCallback inde");
  // The context is the profile that the session passed when it made the reference.
  auto* profile = static_cast<ZULUserProfile*>(context);
  if (!profile) return;
  {
    std::lock_guard<std::mutex> lock(profile->mutex_);
    profile->callbackStatus_ = status;
    // Copied under the lock, so the library's pointer is not needed once the callback returns;
    // null becomes empty text.
    profile->callbackData_ = data ? data : "";
  }
  // Last: the waiting thread reads the two above once it sees the flag.
  profile->callbackDone_.store(1, std::memory_order_release);
}

void ZULUserProfile::prepareCallback() {
  // Must run before the request is sent. Afterwards, a quick callback could have its flag and text
  // wiped, and the wait would run to its time-out.
  std::lock_guard<std::mutex> lock(mutex_);
  callbackStatus_ = 0;
  callbackData_.clear();
  callbackDone_.store(0, std::memory_order_release);
}

bool ZULUserProfile::waitForCallback() {
  // The steady clock keeps the time-out right when the system time is changed.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(callbackTimeoutMillis_);
  // The flag is tested before the deadline, so an answer that is already there counts even with a
  // time-out of 0. With 250 ms the tests fall at about 0, 100, 200 and 300 ms, and the last one
  // gives up.
  while (callbackDone_.load(std::memory_order_acquire) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      VORERaruz::UtilLog(40, kComponent, "ZULLib did not answer within %lld ms",
                         static_cast<long long>(callbackTimeoutMillis_));
      return false;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::pair<uint32_t, std::string> ZULUserProfile::callbackResult() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return {callbackStatus_, callbackData_};
}

bool ZULUserProfile::requestAndWait(const std::function<int32_t()>& call,
                                    const char* refusedText, const char* failedText,
                                    std::string& data) {
  prepareCallback();
  const int32_t code = call();
  if (code != 0) {
    // The text is used as the format, so it needs exactly one %d for the code.
    VORERaruz::UtilLog(40, kComponent, refusedText, code);
    return false;
  }
  // After a time-out the request may still be running in the library. The callers then return, and
  // their session's destructor releases the reference, which ends the callback before a later
  // request clears the flag.
  if (!waitForCallback()) return false;
  const auto [status, text] = callbackResult();
  if (status != 0) {
    VORERaruz::UtilLog(40, kComponent, failedText, static_cast<int>(status));
    return false;
  }
  data = text;
  return true;
}

bool ZULUserProfile::getDefaultUserForClientId() {
  // The session and both requests use this one copy, so a change made by another thread in between
  // cannot mix old and new settings.
  const Fields current = fields();
  ZULLibSession session(this, current.proxyUser, current.proxyPassword);
  if (!session.openZULLibSessionWithXMLParams(current.clientId)) return false;

  char* reply = nullptr;
  int32_t code =
      session.fetchDefaultUserInfoForClientId(session.libRef, current.clientId.c_str(), &reply);
  if (code != 0) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get default user from ZULLib. Error: %d",
                       code);
    return false;
  }
  VORERaruz::XMLParser user;
  user.setMaxDocumentSize(kMaxAnswerSize);
  // Parsed before the release below, because the text belongs to the library. The outcome is kept
  // in `parsed` so that the reply is released on the failure path as well.
  const bool parsed = reply && user.initWithXMLString(reply);
  if (reply) {
    code = session.releaseData(session.libRef, 0, &reply);
    // A failed release is only logged; the user data has been read by then and the request goes
    // on.
    if (code != 0) {
      VORERaruz::UtilLog(40, kComponent, "Failed in release user data function. Error: %d",
                         code);
    }
  }
  if (!parsed) {
    VORERaruz::UtilLog(40, kComponent,
                       "failed in to init user XML in getDefaultUserForClientId");
    return false;
  }
  std::string userGuid;
  if (!user.stringValueForXQuery("/UserData/UserID", userGuid)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get userProfileJson from userXmlObj");
    return false;
  }

  const std::string params = ParameterXml({{"clientId", current.clientId},
                                           {"clientSecret", current.clientSecret},
                                           {"scope", current.scope},
                                           {"userGUID", userGuid}});
  std::string data;
  const bool answered = requestAndWait(
      [&] {
        // Empty parameters give -1, which requestAndWait treats like a refusal by the library: it
        // logs the code and does not wait. Capturing by reference works because the lambda runs
        // before requestAndWait returns.
        return params.empty() ? -1
                              : session.fetchAccessToken2(session.libRef, params.c_str(),
                                                          &ZULUserProfile::zulLibCallback);
      },
      "Failed to get default user from ZULLib. Error: %d",
      "Failed to get default user from ZULLib. Error: %d", data);
  if (!answered) return false;
  // Comes before the block below, since it sets the user id from the JSON, to empty text if there
  // is none, and the library's id must be written last. It also takes the lock itself.
  parseUserProfile(data);
  char* deviceId = nullptr;
  session.getDeviceID(session.libRef, &deviceId);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.userId = userGuid;  // the library's id wins over the JSON's
    // Copied while the session still lives, because the library owns the text. A null pointer
    // keeps the device id stored earlier.
    if (deviceId) fields_.deviceId = deviceId;
  }
  VORERaruz::UtilLog(30, kComponent, "Default user found");
  return true;
}

bool ZULUserProfile::storeDeviceToken() {
  const Fields current = fields();
  if (current.deviceToken.empty()) return true;
  ZULLibSession session(this, current.proxyUser, current.proxyPassword);
  if (!session.openZULLibSessionWithXMLParams(current.clientId)) return false;
  const std::string params = ParameterXml({{"clientId", current.clientId},
                                           {"clientSecret", current.clientSecret},
                                           {"scope", current.scope},
                                           {"deviceId", current.deviceId},
                                           {"deviceToken", current.deviceToken}});
  // Ends here without asking the library when the document could not be built.
  if (params.empty()) return false;

  std::string data;
  const bool answered = requestAndWait(
      [&] {
        return session.fetchIDPResponseForKey(session.libRef, params.c_str(),
                                              &ZULUserProfile::zulLibCallback);
      },
      "Failed to get default user from ZULLib. Error: %d",
      "Error occured in storing deviceToken: %d", data);
  // The answer is read only when one came with status 0; otherwise the fields stay as they were.
  return answered && takeStoredProfile(data);
}

bool ZULUserProfile::takeStoredProfile(const std::string& xml) {
  VORERaruz::XMLParser answer;
  answer.setMaxDocumentSize(kMaxAnswerSize);
  if (!answer.initWithXMLString(xml)) {
    VORERaruz::UtilLog(40, kComponent,
                       "failed in to init user XML in getDefaultUserForClientId");
    return false;
  }
  // Both values are read before any field is changed, so an answer that lacks either one leaves
  // the stored user untouched.
  std::string profileJson;
  if (!answer.stringValueForXQuery("/ZULLibData/profileData/UserData/ZULProfile",
                                   profileJson)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get userProfileJson from userXmlObj");
    return false;
  }
  std::string userId;
  if (!answer.stringValueForXQuery("/ZULLibData/profileData/UserData/UserID", userId)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to get personGuid from userXmlObj");
    return false;
  }
  {
    // The block ends the lock before parseUserProfile takes it; the mutex is not recursive, so
    // holding it across that call would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    fields_.userId = userId;
  }
  // The JSON's "userId", when it has one, replaces the one just read.
  parseUserProfile(profileJson);
  std::lock_guard<std::mutex> lock(mutex_);
  // Parsing JSON without a "userId" empties the field, and this puts the XML's id back. With "A1"
  // in the XML, {"email":"x"} ends as "A1", while {"userId":"B2"} ends as "B2".
  if (fields_.userId.empty()) fields_.userId = userId;
  return true;
}
