/*
 * Wraps a session of the install database's C interface in an object whose lifetime is the
 * session's. The constructor opens it and, in mode 1, begins a transaction; the destructor ends
 * that transaction and then closes the session. Queries map the platform to a processor family,
 * call the store, and copy the returned text into the caller's string. Each call to the store
 * leaves its result in lastResult_, which the next one overwrites, so read lastResult() right
 * after the query it belongs to.
 */
#include "workflows/stores_access/nx_ruv_db_helper.h"

#include <algorithm>
#include <cctype>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"

namespace {

constexpr char kComponent[] = "NXRUVDBHelper";
// Begin and end must pass the same name, so both use this constant.
constexpr char kTransaction[] = "NXRUVDLL-transaction";
constexpr int kOpenFailureCode = 105;

}  // namespace

NXRUVDBHelper::NXRUVDBHelper(DBOpenMode mode, bool retry) : mode_(mode) {
  lastResult_ = ruvDbCreateSession(&handle_, mode_);
  if (lastResult_ != kRuvSuccess && retry) {
    // mode_ keeps the caller's mode. After helper(0, true) falls back to this session, mode_ is
    // still 0, so neither the constructor nor the destructor touches a transaction.
    lastResult_ = ruvDbCreateSession(&handle_, 1);
  }
  if (lastResult_ != kRuvSuccess) {
    VORERaruz::UtilLog(60, kComponent, "Failed to open RUV database with error %d.",
                       static_cast<int>(lastResult_));
    // The message is the bare result number, for example "22" for a missing database opened
    // read-only; callers can compare it as text.
    throw NX::CException(kOpenFailureCode, std::to_string(lastResult_));
  }
  // A begin that fails does not throw. It shows only in lastResult(), so a writer should check
  // that after construction.
  if (handle_ && mode_ == 1) lastResult_ = ruvDbBeginTransaction(handle_, kTransaction);
}

NXRUVDBHelper::~NXRUVDBHelper() {
  if (!handle_) return;
  // The transaction has to end while the session is still open, hence before the close.
  if (mode_ == 1) lastResult_ = ruvDbEndTransaction(handle_, kTransaction);
  lastResult_ = ruvDbCloseSession(handle_);
}

NXProcessorFamily NXRUVDBHelper::getProcessorFamily(const std::string& platform) {
  std::string upper = platform;
  // std::toupper is undefined for negative values, so the characters are taken as unsigned char; a
  // non-ASCII platform text would otherwise be a problem where char is signed.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // The whole text has to match: "osx10" gives 0, but "OSX10-64" and an empty platform give 1.
  return upper == "WIN32" || upper == "OSX10" || upper == "OSX" ? 0 : 1;
}

NXInstallStatus NXRUVDBHelper::getProductInstallStatus(const std::string& sapCode,
                                                       const std::string& version,
                                                       const std::string& platform,
                                                       bool dbOnly) {
  // This default is what the caller gets when the query writes no status. A failed query can
  // therefore look like a product that is not installed; RecordedOutcome checks lastResult() to
  // tell them apart.
  NXInstallStatus status = kNXInstallStatusNotInstalled;
  NXProcessorFamily family = getProcessorFamily(platform);
  // With dbOnly the stored status counts alone. A product recorded with status 1 whose folder is
  // gone gives 1 with dbOnly, and 3 with result 10 without it.
  lastResult_ = dbOnly ? ruvDbGetProductInstallStatusDBOnly(handle_, sapCode.c_str(),
                                                            version.c_str(), family, &status)
                       : ruvDbGetProductInstallStatus(handle_, sapCode.c_str(), version.c_str(),
                                                      family, &status);
  return status;
}

bool NXRUVDBHelper::FinishMetaQuery(const char* value, std::string& out,
                                    bool throwWhenMissing) {
  // Only "not found" can throw. Other failures return false even with throwWhenMissing set, and
  // lastResult() holds the reason.
  if (lastResult_ == kRuvNotFound && throwWhenMissing) {
    throw NX::CException(kOpenFailureCode, std::to_string(kRuvNotFound));
  }
  if (lastResult_ != kRuvSuccess || !value) return false;
  return StringUtils::UTF8ToNative(value, out);
}

bool NXRUVDBHelper::getProductMetaInfo(const std::string& sapCode, const std::string& version,
                                       const std::string& platform, ProductMetaInfoKey key,
                                       std::string& value, bool throwWhenMissing) {
  // Clearing first means that a failed or throwing lookup leaves an empty value, not the one from
  // an earlier query.
  value.clear();
  const char* text = nullptr;
  lastResult_ = ruvDbGetProductMetaInfo(handle_, sapCode.c_str(), version.c_str(),
                                        getProcessorFamily(platform), key, &text);
  return FinishMetaQuery(text, value, throwWhenMissing);
}

bool NXRUVDBHelper::getProductMetaInfoC(const std::string& sapCode, const std::string& version,
                                        const std::string& platform, const std::string& key,
                                        std::string& value, bool throwWhenMissing) {
  value.clear();
  const char* text = nullptr;
  lastResult_ = ruvDbGetProductMetaInfoC(handle_, sapCode.c_str(), version.c_str(),
                                         getProcessorFamily(platform), key.c_str(), &text);
  return FinishMetaQuery(text, value, throwWhenMissing);
}

bool NXRUVDBHelper::getProductInstallDir(const std::string& sapCode, const std::string& version,
                                         const std::string& platform, std::string& folder) {
  folder.clear();
  std::string sap8 = StringUtils::NativeToUTF8(sapCode);
  std::string version8 = StringUtils::NativeToUTF8(version);
  const char* path = nullptr;
  // The result is kept for the caller but does not decide the return value; the pointer does. A
  // recorded folder that no longer exists gives true together with result 10.
  lastResult_ = ruvDbGetProductInstallDir(handle_, sap8.c_str(), version8.c_str(),
                                          getProcessorFamily(platform), &path);
  // The store also hands out the recorded folder when that folder is gone
  // (with "not found"): it is still where the product was installed. A
  // folder text it hands out is a folder returned, the empty one too; the
  // caller judges the text.
  if (path == nullptr) return false;
  folder = StringUtils::UTF8ToNative(path);
  VORERaruz::UtilLog(30, kComponent, "Install Directory received from the DB(DBHelper) is %s",
                     folder.c_str());
  return true;
}
