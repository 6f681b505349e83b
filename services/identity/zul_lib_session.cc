/*
 * Finds the identity library on disk, checks who may change the file, loads it, looks up its
 * functions and makes a reference tied to the caller's profile. Opening ends at the first required
 * step that fails; what was done by then is left to the destructor, which releases the reference
 * before it unloads the library. The request functions may be used only after a successful open.
 */
#include "services/identity/zul_lib_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <type_traits>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"

namespace {

constexpr const char* kComponent = "ZULUserProfile";
constexpr VORERaruz::FileUtils::PathType kSharedComponentFolder = 33;
constexpr VORERaruz::FileUtils::PathType kApplicationManagerFolder = 27;

// `folder`/`relative` (empty when the folder is unknown); `present` tells
// whether a file (not a folder) is there.
std::string Candidate(VORERaruz::FileUtils::PathType folder, const char* relative,
                      bool& present) {
  present = false;
  std::string path;
  if (!VORERaruz::FileUtils::GetDirectoryPath(folder, path) ||
      !VORERaruz::FileUtils::AppendPath(path, relative)) {
    // Empty rather than the bare folder, which an append that failed could otherwise leave in the
    // result; `present` is still false here.
    return std::string();
  }
  bool isDirectory = false;
  present = VORERaruz::FileUtils::PathExists(path, isDirectory) && !isDirectory;
  return path;
}

// The library runs inside the installer: it must be a file that only root
// or the installer's own user can change.
bool IsTrustworthy(const std::string& path) {
  // stat follows symbolic links, so type, owner and mode are those of the file the link leads to.
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  // Mode 0755 passes; 0775 is refused for its group write bit even when root owns the file.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return info.st_uid == 0 || info.st_uid == geteuid();
}

// The parameters of the reference: who is asking.
std::string CreationXml() {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string text;
  if (!parser.initWithXMLString("<pwaArgs/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("LEID", "GM", root) ||
      !parser.addChildToNode("userAgent", "{\"ac\":\"VEVudadav_ara\",\"av\":\"1.0.0.26\"}",
                             root) ||
      !parser.getXMLString(text)) {
    // Empty text stands for any failed step; the open call then makes no reference and reports
    // failure.
    return std::string();
  }
  return text;
}

}  // namespace

ZULLibSession::ZULLibSession(ZULUserProfile* profile, const std::string& proxyUser,
                             const std::string& proxyPassword)
    : proxyUser_(proxyUser), proxyPassword_(proxyPassword), callbackContext_(profile) {}

ZULLibSession::~ZULLibSession() {
  // The release comes before the unload because releaseRef_ is itself code of the library and ends
  // its callbacks; the other way round, a callback could run in code that is gone. The open call
  // makes a reference only once releaseRef_ is resolved, so a reference implies a usable function.
  if (libRef) {
    const int32_t code = releaseRef_(&libRef);
    if (code != 0) {
      VORERaruz::UtilLog(40, kComponent, "Error while closing ZULLib session : %d", code);
    }
    libRef = nullptr;
  }
  // Also reached when opening failed after the load, for example on a missing entry point with no
  // reference made.
  if (library_.isLoaded() && !library_.unloadLibrary()) {
    VORERaruz::UtilLog(40, kComponent, "Error while unloading ZULLib");
  }
}

std::string ZULLibSession::findLibrary() const {
  bool present = false;
  std::string path = Candidate(kSharedComponentFolder, kPrimaryLocation, present);
  if (present) {
    VORERaruz::UtilLog(10, kComponent, "ZULLib found in LQV Package");
    return path;
  }
  VORERaruz::UtilLog(10, kComponent,
                     "ZULLib does not exist at path: %s. Checking with fallback path in P7.",
                     path.c_str());
  path = Candidate(kApplicationManagerFolder, kFallbackLocation, present);
  if (present) {
    VORERaruz::UtilLog(10, kComponent, "ZULLib found in P7 Package");
    return path;
  }
  VORERaruz::UtilLog(10, kComponent, "ZULLib does not exist at path: %s", path.c_str());
  return std::string();
}

bool ZULLibSession::resolveEntryPoints(const std::string& path) {
  // The cast takes its type from the variable passed in, so one lambda serves entries of different
  // types. Only the name is looked up at run time: a typedef that differs from the library's real
  // signature goes unnoticed until the call.
  auto resolve = [this](auto& entry, const char* name) {
    entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
        library_.getMethodHandle(name));
    return entry != nullptr;
  };
  // && stops at the first missing name and leaves the later entries null, so after false none of
  // them may be relied on.
  const bool complete =
      resolve(createRef_, "ZUL_createRefExWithXMLParams") &&
      resolve(registerClientToGroup_, "ZUL_registerClientToGroup") &&
      resolve(setProxyCredentials_, "ZUL_setProxyCredentialsInZULLibSession") &&
      resolve(fetchDefaultUserInfoForClientId, "ZUL_fetchDefaultUserInfoForClientId") &&
      resolve(fetchAccessToken2, "ZUL_fetchAccessToken2") &&
      resolve(fetchIDPResponseForKey, "ZUL_fetchIDPResponseForKey") &&
      resolve(getDeviceID, "ZUL_getDeviceID") && resolve(releaseData, "ZUL_releaseData") &&
      resolve(releaseRef_, "ZUL_releaseRef");
  if (!complete) VORERaruz::UtilLog(40, kComponent, "Invalid ZULLib at path:%s", path.c_str());
  return complete;
}

bool ZULLibSession::openZULLibSessionWithXMLParams(const std::string& clientId) {
  const std::string path = findLibrary();
  if (path.empty()) return false;
  // Checked before the load, since loading a library can already run its initialisers.
  if (!IsTrustworthy(path)) {
    VORERaruz::UtilLog(40, kComponent, "ZULLib at path:%s may be changed by other users",
                       path.c_str());
    return false;
  }
  if (!library_.loadLibraryWithPath(path)) {
    VORERaruz::UtilLog(40, kComponent, "Failed to load ZULLib at path:%s", path.c_str());
    return false;
  }
  if (!resolveEntryPoints(path)) return false;

  const std::string params = CreationXml();
  // The profile given here comes back as the context of each callback, so it must outlive the
  // session.
  libRef = params.empty() ? nullptr : createRef_(callbackContext_, params.c_str());
  if (!libRef) {
    VORERaruz::UtilLog(40, kComponent,
                       "Failed in creating ZULLib reference in openZULLibSessionWithXMLParams");
    return false;
  }
  const int32_t code = registerClientToGroup_(libRef, clientId.c_str(), 0);
  if (code != 0) {
    VORERaruz::UtilLog(40, kComponent,
                       "Failed to register client ID to buddy group of RQM. Error: %d", code);
    // The reference stays in libRef, and the destructor releases it.
    return false;
  }
  // An empty user means no proxy credentials, whatever the password. A refusal is logged but does
  // not stop the session from opening.
  if (!proxyUser_.empty() &&
      setProxyCredentials_(libRef, proxyUser_.c_str(), proxyPassword_.c_str(), 0) != 0) {
    VORERaruz::UtilLog(40, kComponent,
                       "Failed to setProxyCredentials for the ZULLib session in "
                       "SetProxyCredentialsInZULLibSession function of ZULLib!");
  }
  return true;
}
