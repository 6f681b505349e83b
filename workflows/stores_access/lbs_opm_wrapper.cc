/*
 * Saves and reads a proxy user name and password as two string entries in the OPM store. The
 * credential methods check initialized_ and pass fixed names to the generic set and get methods,
 * which convert the text to UTF-8, check ref_ and the names, and then call the C library.
 * OPMCreateLibRef has to succeed first. Freeing the reference leaves initialized_ set but ref_
 * null, so later calls get past the first check and fail at the second.
 */
#include "workflows/stores_access/lbs_opm_wrapper.h"

#include <vector>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr char kComponent[] = "LBSOPMWRAPPER";
// Entries are looked up by these exact names, so changing one cuts off the values already stored
// under it.
constexpr char kDomain[] = "ZIZI";
constexpr char kSubDomain[] = "ProxyCredentials";
constexpr char kUserNameKey[] = "ProxyUsername";
constexpr char kPasswordKey[] = "ProxyPassword";

bool ToUtf8(const std::string& native, std::string& utf8) {
  return StringUtils::NativeToUTF8(native, utf8);
}

}  // namespace

LBSOPMWRAPPER::~LBSOPMWRAPPER() { (void)OPMFreeLibRef(); }

// Call this again only after OPMFreeLibRef, because ref_ is overwritten without a look at its old
// value.
bool LBSOPMWRAPPER::OPMCreateLibRef() {
  ref_ = opm_createLibRef(nullptr);
  initialized_ = ref_ != nullptr;
  if (!initialized_) VORERaruz::UtilLog(30, kComponent, "Failed in OPM create lib ref");
  return initialized_;
}

bool LBSOPMWRAPPER::OPMFreeLibRef() {
  if (!initialized_ || !ref_) return true;
  // A failure returns before ref_ is cleared, so a later call, the destructor's included, tries
  // again as long as ref_ is not null.
  if (opm_freeLibRef(&ref_) != 0) {
    VORERaruz::UtilLog(30, kComponent, "Failed in OPM free lib ref");
    return false;
  }
  ref_ = nullptr;
  return true;
}

bool LBSOPMWRAPPER::OPMSetValueForKey(const std::string& domain, const std::string& subDomain,
                                      const std::string& key, const std::string& value) {
  std::string domain8, subDomain8, key8, value8;
  if (!ToUtf8(domain, domain8) || !ToUtf8(subDomain, subDomain8) || !ToUtf8(key, key8) ||
      !ToUtf8(value, value8)) {
    VORERaruz::UtilLog(40, kComponent,
                       "NativeString to String Conversion failed while setting value for key.");
    return false;
  }
  if (!ref_) {
    VORERaruz::UtilLog(40, kComponent,
                       "The OPM lib ref is not initialized in OPMSetValueForKey");
    return false;
  }
  // Only the three names must be non-empty. An empty value passes, which is how an empty password
  // gets stored.
  if (domain8.empty() || subDomain8.empty() || key8.empty()) {
    VORERaruz::UtilLog(40, kComponent, "Invalid arguments in OPMSetValueForKey");
    return false;
  }
  if (opm_setValueForKey(ref_, domain8.c_str(), subDomain8.c_str(), key8.c_str(),
                         value8.c_str()) != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed in setting value for key in OPMSetValueForKey");
    return false;
  }
  return true;
}

bool LBSOPMWRAPPER::OPMGetValueForKey(const std::string& domain, const std::string& subDomain,
                                      const std::string& key, std::string& value) {
  std::string domain8, subDomain8, key8;
  if (!ToUtf8(domain, domain8) || !ToUtf8(subDomain, subDomain8) || !ToUtf8(key, key8)) {
    VORERaruz::UtilLog(40, kComponent,
                       "NativeString to String Conversion failed while getting value for key.");
    return false;
  }
  if (!ref_) {
    VORERaruz::UtilLog(40, kComponent,
                       "The OPM lib ref is not initialized in OPMGetValueForKey");
    return false;
  }
  if (domain8.empty() || subDomain8.empty() || key8.empty()) {
    VORERaruz::UtilLog(40, kComponent, "Invalid arguments in OPMGetValueForKey");
    return false;
  }
  // The first call hands over no buffer and asks only for the size. Zero or less counts as
  // failure, so an empty value has to report at least 1 to be readable.
  int size = 0;
  if (opm_getValueForKey(ref_, domain8.c_str(), subDomain8.c_str(), key8.c_str(), nullptr,
                         &size, 1) != 0 ||
      size <= 0) {
    VORERaruz::UtilLog(20, kComponent, "Unable to get the value for key in OPMGetValueForKey");
    return false;
  }
  std::vector<char> buffer(static_cast<size_t>(size), '\0');
  char* data = buffer.data();
  std::string native;
  // Building the string from a char pointer stops at the first zero byte, so the zero padding of
  // the buffer does not end up in the value.
  if (opm_getValueForKey(ref_, domain8.c_str(), subDomain8.c_str(), key8.c_str(), &data, &size,
                         1) != 0 ||
      !StringUtils::UTF8ToNative(std::string(buffer.data()), native)) {
    VORERaruz::UtilLog(20, kComponent, "Unable to get value for key in OPMGetValueForKey");
    return false;
  }
  // The caller's string is assigned only here, after both the read and the conversion have
  // succeeded.
  value = native;
  VORERaruz::UtilLog(20, kComponent, "Successfully retreived value from database");
  return true;
}

bool LBSOPMWRAPPER::getProxyCredentials(std::string& userName, std::string& password) {
  if (!initialized_) return false;
  // `userName` may already be overwritten when this returns false: a stored name without a stored
  // password gives exactly that.
  return OPMGetValueForKey(kDomain, kSubDomain, kUserNameKey, userName) &&
         OPMGetValueForKey(kDomain, kSubDomain, kPasswordKey, password);
}

bool LBSOPMWRAPPER::setProxyCredentials(const std::string& userName,
                                        const std::string& password) {
  if (!initialized_) return false;
  // Nothing here undoes the first write when the second fails, so false can also mean that the
  // user name alone was changed.
  return OPMSetValueForKey(kDomain, kSubDomain, kUserNameKey, userName) &&
         OPMSetValueForKey(kDomain, kSubDomain, kPasswordKey, password);
}
