#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "startup/config/service_hosts.h"

// The signed-in user as the installer knows it: the identity-service
// settings of the environment, the device id and name of this sign-in, the
// device token the sign-in page hands back, and the profile (user id,
// e-mail, access token) from the identity service or the identity library
// (ZULLib, services/identity/zul_lib.h).
//
// Settings per environment ("PROD" or "PRODUCTION", "STG" or "STAGE",
// "DEV1", "DEV2", "QA1", "QA2"; exact case): the identity host, from the
// installer's configuration file (docs/configuration.md), and the
// installer's client secret, built in for each environment unless that file
// gives another. The redirect of the sign-in page goes to
// "https://<installer pages host>/".
//
// Ownership: the workflow owns the profile for its whole life; the analytics
// client reads it.
//
// Threads: the requests (getDefaultUserForClientId, getAuthorizeURL,
// initWithDeviceToken, storeDeviceToken) run on the workflow thread, one at
// a time, and block it: the token request for up to 20 s, a library request
// until its callback has come, at most the callback time-out. The library's
// callback runs on a thread of the library. The field accessors may be
// called from any thread: the fields are under one lock.
class ZULUserProfile {
 public:
  static constexpr const char* kClientId = "QV_NX_ESD_5_0";
  static constexpr const char* kScope =
      "openid,VelnaID,vorella,morwen_sdk,read_organizations,sao.qve_private,"
      "additional_info.account_type";
  // How long a library request may wait for its callback by default.
  static constexpr int64_t kDefaultCallbackTimeoutMillis = 60000;
  // The token request's time-out, seconds.
  static constexpr int kTokenRequestTimeoutSeconds = 20;

  // The hosts and secrets of the installer's configuration file, then the
  // "PROD" settings.
  ZULUserProfile();
  explicit ZULUserProfile(const velna::config::ServiceHosts& hosts);
  ZULUserProfile(const ZULUserProfile&) = delete;
  ZULUserProfile& operator=(const ZULUserProfile&) = delete;

  // Sets the client id and scope, then the host and client secret of the
  // environment; an unknown name (any other case included) leaves those two.
  void setEnvironment(const std::string& environment);

  // True when the identity library knows a signed-in user of the client on
  // this machine; fills the user id, e-mail, access token, profile JSON and
  // device id. False when the library is missing or refuses, or its answer
  // does not come within the callback time-out.
  bool getDefaultUserForClientId();

  // Makes a new device id and device name and returns the address of the
  // device sign-in page for `locale`. Query values are percent-encoded (the
  // scope keeps its commas).
  std::string getAuthorizeURL(const std::string& locale);

  // Exchanges the device token for the profile with one POST to the token
  // endpoint, whose answer goes to parseUserProfile whatever its status: a
  // JSON error body empties the user id, e-mail and access token; a body
  // that is not JSON, or none (a transport failure), leaves them. False
  // only for an empty device token (nothing is sent); the caller learns
  // from the fields whether somebody signed in.
  bool initWithDeviceToken();

  // Hands the device token to the identity library, which keeps the sign-in,
  // and takes the profile from its answer. True at once for an empty token.
  bool storeDeviceToken();

  // Keeps `text` as the profile JSON and reads "userId", "email" and
  // "access_token" from it (names in any case; a missing one gives empty
  // text). Empty text changes nothing; text that is not JSON changes only
  // the stored profile JSON.
  void parseUserProfile(const std::string& text);

  // The library's completion callback; `context` is the profile.
  static void zulLibCallback(uint32_t status, const char* data, void* context);

  // Fields.
  std::string getHost() const;
  std::string getClientId() const;
  std::string getClientSecret() const;
  std::string getScope() const;
  std::string getUserId() const;
  std::string getEmail() const;
  std::string getDeviceId() const;
  std::string getDeviceName() const;
  std::string getDeviceToken() const;
  std::string getAccessToken() const;
  std::string getProfileJson() const;
  std::string getProxyUser() const;
  std::string getProxyPassword() const;
  void setDeviceToken(const std::string& token);
  void setProxyCredentials(const std::string& user, const std::string& password);

  // Test seams: where the machine's name comes from (utilGetMachineName by
  // default: 0 and the name, or non-zero when there is none), and the
  // callback time-out.
  void setMachineNameSource(std::function<int(std::string&)> source);
  void setCallbackTimeoutMillis(int64_t millis) { callbackTimeoutMillis_ = millis; }

 private:
  struct Fields {
    std::string host;
    std::string clientId;
    std::string clientSecret;
    std::string scope;
    std::string userId;
    std::string email;
    std::string deviceId;
    std::string deviceName;
    std::string deviceToken;
    std::string accessToken;
    std::string profileJson;
    std::string proxyUser;
    std::string proxyPassword;
  };

  Fields fields() const;
  // Clears the callback flag before a library request.
  void prepareCallback();
  // Waits (polling every 100 ms) for the callback; false on time-out.
  bool waitForCallback();
  // The callback's status and text, once it has run.
  std::pair<uint32_t, std::string> callbackResult() const;
  // One asynchronous library request: clears the callback flag, runs `call`
  // (it returns the library's code), waits for the callback and hands back
  // its text. False, with a log line, when the library refuses the request
  // (`refusedText`), does not answer, or answers with a status other than 0
  // (`failedText`); both texts take the code as %d.
  bool requestAndWait(const std::function<int32_t()>& call, const char* refusedText,
                      const char* failedText, std::string& data);
  // The library answer of the device-token storage, read into the fields.
  bool takeStoredProfile(const std::string& xml);

  const velna::config::ServiceHosts hosts_;
  mutable std::mutex mutex_;  // guards fields_, callbackStatus_, callbackData_
  Fields fields_;
  std::atomic<uint8_t> callbackDone_{0};
  uint32_t callbackStatus_ = 0;
  std::string callbackData_;
  std::function<int(std::string&)> machineName_;
  int64_t callbackTimeoutMillis_ = kDefaultCallbackTimeoutMillis;
};
