/*
 * Implements the C interface to the install database on top of RUVDBCommunicator.
 * ruvDbCreateSession opens a communicator and enters its session in a process-wide table; later
 * calls find the session by its handle pointer, ask the communicator and copy text answers into
 * memory the session owns. The install folder comes from alias or bookmark data, or from the plain
 * stored path when there is no such data. ruvDbGetProductInstallStatus runs that folder lookup
 * after reading the stored status. Closing removes the session from the table and frees its texts.
 */
#include "stores/install_db/ruv_db.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/strings/string_utils.h"
#include "stores/common/store_files.h"
#include "stores/install_db/internal/install_folder.h"
#include "stores/install_db/ruv_db_communicator.h"

namespace RUVWrapper {

// Owns every text a session hands out.
class MemoryManager {
 public:
  // Each text gets its own heap block, so pointers given out earlier stay valid when the vector
  // grows and moves its elements. Nothing is freed before the session goes, so repeated queries
  // add up.
  const char* Add(const std::string& text) {
    auto copy = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    strings_.push_back(std::move(copy));
    return strings_.back().get();
  }

 private:
  std::vector<std::unique_ptr<char[]>> strings_;
};

struct NXRUVDBSession {
  std::unique_ptr<RUVDBCommunicator> communicator;
  MemoryManager memory;
  // The text is a GUID, but the address of this buffer is what identifies the session.
  std::unique_ptr<char[]> handle;
};

// Process-wide table of open sessions, keyed by the handle's address.
class DBSessionManager {
 public:
  static DBSessionManager& instance() {
    // Leaving it alive lets code that runs during process exit still look up or close sessions.
    static DBSessionManager* manager = new DBSessionManager();  // never destroyed
    return *manager;
  }

  char* Add(std::unique_ptr<NXRUVDBSession> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Taken before the session is moved away. Moving the unique_ptr does not move the buffer, so
    // the address stays good as key and handle.
    char* handle = session->handle.get();
    sessions_[handle] = std::move(session);
    return handle;
  }

  // The lock covers only the lookup, not the use of the returned pointer. A session must therefore
  // not be closed while another call is still working with it.
  NXRUVDBSession* Find(const char* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(handle);
    return found == sessions_.end() ? nullptr : found->second.get();
  }

  // Hands ownership to the caller, so that finalizing the communicator and freeing the session
  // happen after the lock is released.
  std::unique_ptr<NXRUVDBSession> Remove(const char* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(handle);
    if (found == sessions_.end()) return nullptr;
    std::unique_ptr<NXRUVDBSession> session = std::move(found->second);
    sessions_.erase(found);
    return session;
  }

 private:
  std::mutex mutex_;
  // With `const char*` keys the map compares addresses, not characters.
  std::map<const char*, std::unique_ptr<NXRUVDBSession>> sessions_;
};

}  // namespace RUVWrapper

using RUVWrapper::DBSessionManager;
using RUVWrapper::NXRUVDBSession;

namespace {

NXRUVDBSession* getNXRUVSession(const char* handle) {
  return handle ? DBSessionManager::instance().Find(handle) : nullptr;
}

void copyStringAndAddToMemPool(NXRUVDBSession* session, const std::string& text,
                               const char** out) {
  *out = session->memory.Add(text);
}

// One stored path (alias data first, else bookmark data) resolved.
struct StoredPath {
  std::string data;  // the text that was found (empty: none)
  std::string path;  // the resolved path (empty: not resolved)
};

// A successful alias lookup ends the search even if its data does not resolve; bookmark data is
// read only when the alias lookup fails. Callers tell the cases apart by the two fields: data
// without a path means something was stored but could not be decoded.
StoredPath ReadStoredPath(NXRUVDBSession* session, const char* sapCode, const char* version,
                          NXProcessorFamily family, const char* aliasKey,
                          const char* bookmarkKey) {
  StoredPath result;
  std::string alias, bookmark;
  if (session->communicator->getProductMetaInfo(sapCode, version, family, aliasKey, alias) ==
      kRuvSuccess) {
    result.data = alias;
    if (!velna::stores::ResolveAliasData(alias, result.path)) result.path.clear();
    return result;
  }
  if (session->communicator->getProductMetaInfo(sapCode, version, family, bookmarkKey,
                                                bookmark) == kRuvSuccess) {
    result.data = bookmark;
    if (!velna::stores::ResolveBookmarkData(bookmark, result.path)) result.path.clear();
  }
  return result;
}

bool UsablePath(const std::string& path) {
  return !velna::stores::IsInTrash(path) && velna::stores::PathExists(path);
}

}  // namespace

extern "C" unsigned int ruvDbCreateSession(char** handle, DBOpenMode mode) {
  if (!handle) return kRuvInvalidArgument;
  std::string guid;
  // The GUID is made before anything is opened, so a failure here leaves nothing to undo.
  if (!StringUtils::GUIDString(guid)) return kRuvOtherError;
  auto session = std::make_unique<NXRUVDBSession>();
  session->handle = std::make_unique<char[]>(guid.size() + 1);
  std::memcpy(session->handle.get(), guid.c_str(), guid.size() + 1);
  session->communicator = std::make_unique<RUVWrapper::RUVDBCommunicator>();
  unsigned int result = session->communicator->init(mode);
  // The session enters the table only after a successful init. On failure it is destroyed here and
  // `*handle` keeps its old value.
  if (result != kRuvSuccess) return result;
  *handle = DBSessionManager::instance().Add(std::move(session));
  return kRuvSuccess;
}

extern "C" unsigned int ruvDbCloseSession(const char* handle) {
  if (!handle) return kRuvInvalidArgument;
  // Once removed, the session can no longer be found. It is destroyed on return, which also frees
  // the handle and every text given out through it.
  std::unique_ptr<NXRUVDBSession> session = DBSessionManager::instance().Remove(handle);
  if (!session) return kRuvUnknownSession;
  // The close result is dropped on purpose: the session is gone either way, so the caller has
  // nothing to retry.
  if (session->communicator) (void)session->communicator->finalize();
  return kRuvSuccess;
}

extern "C" unsigned int ruvDbGetProductMetaInfoC(const char* handle, const char* sapCode,
                                                 const char* productVersion,
                                                 NXProcessorFamily family, const char* key,
                                                 const char** value) {
  if (!sapCode || !productVersion || !value) return kRuvInvalidArgument;
  NXRUVDBSession* session = getNXRUVSession(handle);
  if (!session || !session->communicator) return kRuvUnknownSession;
  std::string text;
  unsigned int result =
      session->communicator->getProductMetaInfo(sapCode, productVersion, family, key, text);
  // A failed lookup still sets `*value`, to an empty string, so the caller can read it. The
  // earlier returns for bad arguments or an unknown session leave it untouched.
  copyStringAndAddToMemPool(session, result == kRuvSuccess ? text : "", value);
  return result;
}

extern "C" unsigned int ruvDbGetProductMetaInfo(const char* handle, const char* sapCode,
                                                const char* productVersion,
                                                NXProcessorFamily family,
                                                ProductMetaInfoKey key, const char** value) {
  // The local string keeps the key text alive for the whole call below.
  std::string text = RUVWrapper::RUVDBCommunicator::MetaKeyText(key);
  return ruvDbGetProductMetaInfoC(handle, sapCode, productVersion, family, text.c_str(), value);
}

extern "C" unsigned int ruvDbGetProductInstallDir(const char* handle, const char* sapCode,
                                                  const char* productVersion,
                                                  NXProcessorFamily family,
                                                  const char** installDir) {
  if (!sapCode || !productVersion || !installDir) return kRuvInvalidArgument;
  NXRUVDBSession* session = getNXRUVSession(handle);
  if (!session || !session->communicator) return kRuvUnknownSession;
  // Comes after the session lookup, so an unknown session is reported first even when the family
  // is out of range too.
  if (family > 1) return kRuvInvalidArgument;

  StoredPath install = ReadStoredPath(session, sapCode, productVersion, family,
                                      "installDirAliasData", "installDirBookmarkData");
  if (!install.path.empty()) {
    // A resolved path that is gone or in the Trash ends the lookup; the plain stored path is not
    // tried instead.
    if (!UsablePath(install.path)) return kRuvNotFound;
    StoredPath launch = ReadStoredPath(session, sapCode, productVersion, family,
                                       "launchPathAliasData", "launchPathBookmarkData");
    // The launch path can only veto the folder. If it resolved, it must be usable; if data was
    // stored but did not resolve, the product counts as not found; if nothing was stored, the
    // folder is accepted. For example, an existing install folder whose launch path has been
    // deleted gives kRuvNotFound.
    if (!launch.path.empty() ? !UsablePath(launch.path) : !launch.data.empty()) {
      return kRuvNotFound;
    }
    copyStringAndAddToMemPool(session, install.path, installDir);
    return kRuvSuccess;
  }
  // Data that is present but unreadable is not treated as absent, so it does not lead to the plain
  // path.
  if (!install.data.empty()) return kRuvNotFound;

  // No alias or bookmark data: the plain stored path.
  std::string plain;
  unsigned int result = session->communicator->getProductMetaInfo(sapCode, productVersion,
                                                                  family, "InstallDir", plain);
  if (result != kRuvSuccess) return result;
  // Handed out before the existence check: with kRuvNotFound from the next line, the caller still
  // receives the stored text.
  copyStringAndAddToMemPool(session, plain, installDir);
  return !plain.empty() && velna::stores::PathExists(plain) ? kRuvSuccess : kRuvNotFound;
}

// Shared by both status calls. The stored status is read first, and the folder is checked only if
// that succeeded.
static unsigned int GetStatus(const char* handle, const char* sapCode,
                              const char* productVersion, NXProcessorFamily family,
                              NXInstallStatus* status, bool checkFolder) {
  NXRUVDBSession* session = getNXRUVSession(handle);
  if (!session || !session->communicator) return kRuvUnknownSession;
  unsigned int result =
      session->communicator->getProductInstallStatus(sapCode, productVersion, family, status);
  if (result == kRuvSuccess && checkFolder) {
    // Only the result code matters here; the folder text goes into the session's memory like any
    // other.
    const char* folder = nullptr;
    result = ruvDbGetProductInstallDir(handle, sapCode, productVersion, family, &folder);
  }
  // Covers a missing database entry and a missing folder alike. A stored status of 1 whose folder
  // has vanished becomes 3, returned with kRuvNotFound. Other errors do not change the status
  // here.
  if (result == kRuvNotFound && status) *status = kNXInstallStatusNotInstalled;
  return result;
}

extern "C" unsigned int ruvDbGetProductInstallStatus(const char* handle, const char* sapCode,
                                                     const char* productVersion,
                                                     NXProcessorFamily family,
                                                     NXInstallStatus* status) {
  return GetStatus(handle, sapCode, productVersion, family, status, true);
}

extern "C" unsigned int ruvDbGetProductInstallStatusDBOnly(const char* handle,
                                                           const char* sapCode,
                                                           const char* productVersion,
                                                           NXProcessorFamily family,
                                                           NXInstallStatus* status) {
  // Without the folder check, the answer can still be "installed" after the files have been
  // removed.
  return GetStatus(handle, sapCode, productVersion, family, status, false);
}

// Both transaction calls pass the name on unchanged and return the communicator's own result; no
// transaction state is kept here.
extern "C" unsigned int ruvDbBeginTransaction(const char* handle, const char* name) {
  NXRUVDBSession* session = getNXRUVSession(handle);
  if (!session || !session->communicator) return kRuvUnknownSession;
  return session->communicator->beginTransction(name);
}

extern "C" unsigned int ruvDbEndTransaction(const char* handle, const char* name) {
  NXRUVDBSession* session = getNXRUVSession(handle);
  if (!session || !session->communicator) return kRuvUnknownSession;
  return session->communicator->endTransaction(name);
}
