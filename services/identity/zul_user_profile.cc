/*
 * Keeps the sign-in state and runs the device sign-in over HTTP. Choosing an environment sets the
 * host and client values; making the page address stores a new device id and name; the token
 * exchange then sends the stored id with the device token and reads the answer into the user
 * fields. All of these values sit in one struct under one mutex. The exchange works on a copy of
 * it, so the lock is not held during the network call.
 */
#include "services/identity/zul_user_profile.h"

#include <json/value.h>

#include "foundation/http/http_connector.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "startup/config/json_helpers.h"
#include "startup/platform/startup_platform.h"

namespace {

constexpr const char* kComponent = "ZULUserProfile";

// Ties a name to an environment whose number is also the index into the host and secret arrays, so
// the order of the built-in secrets must follow the enum.
struct EnvironmentName {
  const char* name;
  velna::config::IdentityEnvironment environment;
};

// The installer's client secret in each sign-in environment, by
// IdentityEnvironment; the configuration file may give another.
constexpr const char* kBuiltInClientSecrets[velna::config::kIdentityEnvironmentCount] = {
    "7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19",  // production
    "2e9b6d41-0f7a-4c3e-8d25-61af0b9c3e74",  // stage
    "9f40c2b7-3e18-4a6d-b0f5-7d2c81e6a093",  // first development host
    "4a7e1d09-c2b5-4f36-9e80-b3f61a2d5c48",  // second development host
    "e3b58f20-7a1c-4d9e-a6f4-0c29d7b81e35",  // first quality-assurance host
    "5d02a6f7-91e4-4b3c-8f17-e6c40b9a2d71",  // second quality-assurance host
};

// Two names may share an environment: "STG" and "STAGE" pick the same host and secret.
constexpr EnvironmentName kEnvironments[] = {
    {"PROD", velna::config::IdentityEnvironment::kProduction},
    {"PRODUCTION", velna::config::IdentityEnvironment::kProduction},
    {"STG", velna::config::IdentityEnvironment::kStage},
    {"STAGE", velna::config::IdentityEnvironment::kStage},
    {"DEV1", velna::config::IdentityEnvironment::kDev1},
    {"DEV2", velna::config::IdentityEnvironment::kDev2},
    {"QA1", velna::config::IdentityEnvironment::kQA1},
    {"QA2", velna::config::IdentityEnvironment::kQA2},
};

// Percent-encodes every byte but the unreserved characters of RFC 3986
// (and the commas of a list, when `keepCommas`), so that a value can never
// end its parameter or the query.
std::string Encode(const std::string& text, bool keepCommas = false) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const char c : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 would be negative and the
    // shift below would index outside kHex.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                            byte == '_' || byte == '~' || (keepCommas && byte == ',');
    if (unreserved) {
      encoded += c;
    } else {
      // One byte becomes three characters, high half first: '/' is 0x2F and gives "%2F", a space
      // gives "%20".
      encoded += '%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0x0F];
    }
  }
  return encoded;
}

// A member of the profile JSON as text (a missing one or a structure: "").
std::string MemberText(const Json::Value& root, const char* name) {
  std::string text;
  // Cleared on failure so that nothing written before the helper gave up reaches a field.
  if (!valueToString(root, text, name, 0)) text.clear();
  return text;
}

}  // namespace

ZULUserProfile::ZULUserProfile() : ZULUserProfile(velna::config::LoadServiceHosts()) {}

ZULUserProfile::ZULUserProfile(const velna::config::ServiceHosts& hosts)
    : hosts_(hosts), machineName_([](std::string& name) { return utilGetMachineName(name); }) {
  setEnvironment("PROD");
}

void ZULUserProfile::setEnvironment(const std::string& environment) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.clientId = kClientId;
  fields_.scope = kScope;
  for (const EnvironmentName& row : kEnvironments) {
    if (environment == row.name) {
      const int index = static_cast<int>(row.environment);
      fields_.host = hosts_.identity[index];
      const std::string& configured = hosts_.identityClientSecret[index];
      // An empty configured secret counts as none given, and the built-in one at the same index is
      // used.
      fields_.clientSecret = configured.empty() ? kBuiltInClientSecrets[index] : configured;
      return;
    }
  }
}

std::string ZULUserProfile::getAuthorizeURL(const std::string& locale) {
  std::string deviceId;
  // Without a GUID the id is empty, and the address is still made, with an empty device_id.
  if (!StringUtils::GUIDString(deviceId)) deviceId.clear();
  VORERaruz::UtilLog(30, kComponent, "Device Id is generated");

  std::string machine;
  std::string deviceName;
  if (machineName_ && machineName_(machine) == 0) {
    // The name is stored already encoded, so "Lab Mac" is kept as "Lab%20Mac". The address below
    // adds it as it is; a second encoding would turn each % into %25.
    deviceName = Encode(machine);
  } else {
    std::string guid;
    if (StringUtils::GUIDString(guid)) {
      // Drops braces and hyphens, so "{1A2B-3C4D}" would give "1A2B3C4D", which needs no encoding.
      for (const char c : guid) {
        if (c != '{' && c != '}' && c != '-') deviceName += c;
      }
    }
  }

  // Taken only after the GUID and machine name are fetched, so other threads can read the fields
  // meanwhile. It is held to the end because host, client id and scope are read directly; calling
  // a getter here would lock the same non-recursive mutex twice.
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.deviceId = deviceId;
  fields_.deviceName = deviceName;
  return "https://" + fields_.host + "/zul/authorize/v1/" +
         "?client_id=" + Encode(fields_.clientId) + "&locale=" + Encode(locale) +
         "&response_type=device" + "&device_id=" + Encode(deviceId) +
         "&device_name=" + deviceName + "&scope=" + Encode(fields_.scope, true) +
         "&redirect_uri=" + Encode("https://" + hosts_.installerPages + "/") +
         "&force_marketing_permission=true";
}

bool ZULUserProfile::initWithDeviceToken() {
  VORERaruz::UtilLog(10, kComponent, "initWithDeviceToken");
  // A copy, so the settings of this request stay consistent while other threads change fields, and
  // parseUserProfile can take the lock itself later.
  const Fields current = fields();
  if (current.deviceToken.empty()) return false;

  VORERaruz::HTTPRequest request;
  request.baseUrl = "https://" + current.host + "/zul/token/v1";
  request.method = "POST";
  request.headers["Content-Type"] = "application/x-www-form-urlencoded";
  request.timeout = kTokenRequestTimeoutSeconds;
  // Form values need encoding too: a '+' in the token would otherwise be read as a space. The
  // scope's commas become %2C here, unlike in the page address.
  request.body = "grant_type=device&device_id=" + Encode(current.deviceId) +
                 "&device_token=" + Encode(current.deviceToken) +
                 "&client_id=" + Encode(current.clientId) +
                 "&client_secret=" + Encode(current.clientSecret) +
                 "&scope=" + Encode(current.scope) + "&locale=" + "en_US";

  VORERaruz::HTTPConnector connector;
  if (!current.proxyUser.empty()) {
    connector.setProxyCredentials(current.proxyUser, current.proxyPassword);
  }
  std::string body;
  const int result = connector.sendHTTPRequest(request, nullptr, body);
  VORERaruz::UtilLog(10, kComponent, "sendHTTPRequest response:%d", result);
  // Whatever came back is the answer: an error of the service (a JSON body
  // without the profile's members) leaves the user signed out.
  parseUserProfile(body);
  return true;
}

void ZULUserProfile::parseUserProfile(const std::string& text) {
  if (text.empty()) return;
  Json::Value root;
  // Parsed before the lock is taken, to keep the locked part short. Valid JSON that is not an
  // object, such as [1], counts as unparsed, because members can be looked up by name only in an
  // object.
  const bool parsed = ParseJson(text, root) && root.isObject();
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.profileJson = text;
  if (!parsed) return;
  fields_.userId = MemberText(root, "userId");
  fields_.email = MemberText(root, "email");
  fields_.accessToken = MemberText(root, "access_token");
}

ZULUserProfile::Fields ZULUserProfile::fields() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return fields_;
}

// Getters return copies, since a reference would be read after the lock is gone. Code that already
// holds mutex_ must use fields_ directly instead of calling them.
#define ZUL_FIELD_GETTER(getter, field)        \
  std::string ZULUserProfile::getter() const { \
    std::lock_guard<std::mutex> lock(mutex_);  \
    return fields_.field;                      \
  }
ZUL_FIELD_GETTER(getHost, host)
ZUL_FIELD_GETTER(getClientId, clientId)
ZUL_FIELD_GETTER(getClientSecret, clientSecret)
ZUL_FIELD_GETTER(getScope, scope)
ZUL_FIELD_GETTER(getUserId, userId)
ZUL_FIELD_GETTER(getEmail, email)
ZUL_FIELD_GETTER(getDeviceId, deviceId)
ZUL_FIELD_GETTER(getDeviceName, deviceName)
ZUL_FIELD_GETTER(getDeviceToken, deviceToken)
ZUL_FIELD_GETTER(getAccessToken, accessToken)
ZUL_FIELD_GETTER(getProfileJson, profileJson)
ZUL_FIELD_GETTER(getProxyUser, proxyUser)
ZUL_FIELD_GETTER(getProxyPassword, proxyPassword)
#undef ZUL_FIELD_GETTER

void ZULUserProfile::setDeviceToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.deviceToken = token;
}

void ZULUserProfile::setProxyCredentials(const std::string& user, const std::string& password) {
  // One lock covers both, so a copy from fields() cannot pair a new user with an old password.
  std::lock_guard<std::mutex> lock(mutex_);
  fields_.proxyUser = user;
  fields_.proxyPassword = password;
}

void ZULUserProfile::setMachineNameSource(std::function<int(std::string&)> source) {
  // Not covered by mutex_, so set it before another thread can call getAuthorizeURL.
  machineName_ = std::move(source);
}
