#pragma once

#include <string>

#include "foundation/system/native_library.h"
#include "services/identity/zul_lib.h"

class ZULUserProfile;

// One use of the identity library: loads it, makes a reference for the
// profile, registers the client and passes the proxy credentials; the
// destructor releases the reference (which ends its callbacks) and unloads
// the library. Made on the stack around each request; used by one thread.
class ZULLibSession {
 public:
  // The library's file, looked for in this order below the well-known
  // folders 33 and 27.
  static constexpr const char* kPrimaryLocation = "LQV/ZULLib.dylib";
  static constexpr const char* kFallbackLocation = "P7/x64/ZULLib.dylib";

  ZULLibSession(ZULUserProfile* profile, const std::string& proxyUser,
                const std::string& proxyPassword);
  ~ZULLibSession();
  ZULLibSession(const ZULLibSession&) = delete;
  ZULLibSession& operator=(const ZULLibSession&) = delete;

  // False (logged) when the library is missing, cannot be trusted or loaded,
  // lacks an entry point, or refuses the reference or the client.
  bool openZULLibSessionWithXMLParams(const std::string& clientId);

  // The entry points (valid once the session is open) and the reference.
  ZUL_fetchDefaultUserInfoForClientId_t fetchDefaultUserInfoForClientId = nullptr;
  ZUL_fetchAccessToken2_t fetchAccessToken2 = nullptr;
  ZUL_getDeviceID_t getDeviceID = nullptr;
  ZUL_fetchIDPResponseForKey_t fetchIDPResponseForKey = nullptr;
  ZUL_releaseData_t releaseData = nullptr;
  void* libRef = nullptr;

 private:
  // The library's path, or empty (logged) when neither location has one.
  std::string findLibrary() const;
  bool resolveEntryPoints(const std::string& path);

  VORERaruz::NativeLibrary library_;
  std::string proxyUser_;
  std::string proxyPassword_;
  ZUL_createRefExWithXMLParams_t createRef_ = nullptr;
  ZUL_registerClientToGroup_t registerClientToGroup_ = nullptr;
  ZUL_releaseRef_t releaseRef_ = nullptr;
  ZUL_setProxyCredentialsInZULLibSession_t setProxyCredentials_ = nullptr;
  ZULUserProfile* callbackContext_;
};
