#pragma once

#include <string>

#include "stores/opm/opm.h"

// Keeps the user's proxy user name and password in the preferences store
// (encrypted there), under domain "ZIZI", sub-domain "ProxyCredentials".
//
// Calling order: construct, OPMCreateLibRef, get/setProxyCredentials,
// OPMFreeLibRef, destroy. Used by one thread at a time; nothing throws and
// values are never logged (component "LBSOPMWRAPPER").
class LBSOPMWRAPPER {
 public:
  LBSOPMWRAPPER() = default;
  ~LBSOPMWRAPPER();
  LBSOPMWRAPPER(const LBSOPMWRAPPER&) = delete;
  LBSOPMWRAPPER& operator=(const LBSOPMWRAPPER&) = delete;

  // Opens the store's default file for the user. The result is whether a
  // reference is now held.
  bool OPMCreateLibRef();
  // Frees the reference; true also when there is nothing to free.
  bool OPMFreeLibRef();

  bool OPMSetValueForKey(const std::string& domain, const std::string& subDomain,
                         const std::string& key, const std::string& value);
  // Leaves `value` untouched on failure.
  bool OPMGetValueForKey(const std::string& domain, const std::string& subDomain,
                         const std::string& key, std::string& value);

  // The password is read only when the user name was.
  bool getProxyCredentials(std::string& userName, std::string& password);
  // The password is written only when the user name was.
  bool setProxyCredentials(const std::string& userName, const std::string& password);

 private:
  OPMLibStruct* ref_ = nullptr;
  bool initialized_ = false;
};
