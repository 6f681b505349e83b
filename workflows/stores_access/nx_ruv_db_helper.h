#pragma once

#include <string>

#include "stores/install_db/ruv_db.h"
#include "workflows/stores_access/nx_exception.h"

// A scoped session on the install database: asks whether a product (SAP
// code, version, platform) is installed, where, and for its meta values.
// In read-write mode the session holds the transaction
// "NXRUVDLL-transaction" from construction to destruction. Used by one
// thread at a time; logs under "NXRUVDBHelper".
class NXRUVDBHelper {
 public:
  // Opens a session. When that fails and `retry` is set, tries once more
  // read-write (without a transaction unless `mode` is 1). Throws
  // NX::CException(105, "<result>") when no session could be opened.
  NXRUVDBHelper(DBOpenMode mode, bool retry);
  ~NXRUVDBHelper();
  NXRUVDBHelper(const NXRUVDBHelper&) = delete;
  NXRUVDBHelper& operator=(const NXRUVDBHelper&) = delete;

  // "WIN32", "OSX10" and "OSX" (any case) give 0 (32-bit); anything else 1.
  static NXProcessorFamily getProcessorFamily(const std::string& platform);

  // The stored status (0-2), or 3 when nothing usable was found.
  NXInstallStatus getProductInstallStatus(const std::string& sapCode,
                                          const std::string& version,
                                          const std::string& platform, bool dbOnly);
  // True when a value was found; `throwWhenMissing` turns "not found" into
  // NX::CException(105, "10").
  bool getProductMetaInfo(const std::string& sapCode, const std::string& version,
                          const std::string& platform, ProductMetaInfoKey key,
                          std::string& value, bool throwWhenMissing);
  bool getProductMetaInfoC(const std::string& sapCode, const std::string& version,
                           const std::string& platform, const std::string& key,
                           std::string& value, bool throwWhenMissing);
  // True exactly when the store handed out an install folder text, also an
  // empty one and also with a failure result (a recorded folder that no
  // longer exists: lastResult() tells); `folder` is cleared first.
  bool getProductInstallDir(const std::string& sapCode, const std::string& version,
                            const std::string& platform, std::string& folder);

  unsigned int lastResult() const { return lastResult_; }

 private:
  bool FinishMetaQuery(const char* value, std::string& out, bool throwWhenMissing);

  DBOpenMode mode_;
  char* handle_ = nullptr;
  unsigned int lastResult_ = 0;
};
