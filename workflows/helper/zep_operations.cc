// The elevated copy's side of the product-install-manager library
// VelnaRUV.dylib: where it is loaded from, the install from the product's
// media, the download of the applications answer and of the newest library,
// the install of the newest desktop application, its progress callback and
// the removal with the library's cleaners.
//
// Whatever the library is loaded from, it is loaded as root from a private
// copy whose signature was checked there; the private folders of a step are
// gone when the step ends.

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/run_folder.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/strings/utf8.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "package_manager/asset_download_handle.h"
#include "startup/config/config_xml.h"
#include "startup/utils/nxbs_utils.h"
#include "workflows/frame/nx_bs_exception.h"
#include "workflows/frame/signalled_action.h"
#include "workflows/gateway/message_gateway.h"
#include "workflows/helper/helper_action_data.h"
#include "workflows/helper/internal/action_values.h"
#include "workflows/helper/work_flow_helper.h"

namespace {

using helper_data::ValueAt;
using velna::PackageDownloadManager::AssetDownloadHandle;
using velna::PackageDownloadManager::PDMErrorStruct;
using velna::PackageDownloadManager::PDMInputStruct;
using velna::PackageDownloadManager::PDMProgressStruct;

constexpr const char* kComponent = "WorkFlowHelper";
constexpr int kChannel = MessageGateway::kChannelOtherProcess;
constexpr const char* kLibraryName = "VelnaRUV.dylib";
constexpr int kErrorSignature = 72;
constexpr int kErrorCopyInstalled = 43;
// A folder the installer cannot use (the code of an invalid install
// location).
constexpr int kErrorInvalidLocation = 179;
constexpr auto kPollInterval = std::chrono::milliseconds(100);

// A folder of this process alone (0700) in the temporary folder, removed
// with the object. It is a run folder (foundation/files/run_folder.h): the
// folders of copies that ended without removing theirs go when the next one
// is made.
class PrivateFolder {
 public:
  // path() stays empty when there is no temporary folder to build in, and a constructor can't
  // return that, so each user tests path().empty() before writing anything there.
  PrivateFolder() {
    std::string temp;
    if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kTemporaryFolder, temp))
      return;
    path_ = VORERaruz::MakeRunFolder(temp, kFolderPrefix, inUse_);
  }
  // Removal runs on normal return and while an exception unwinds. The members outlive this body,
  // so inUse_ is still held while the tree is being deleted.
  ~PrivateFolder() {
    if (!path_.empty()) (void)VORERaruz::RemoveTreeAt(AT_FDCWD, path_.c_str());
  }
  // Two objects with the same path_ would both delete the tree, the first one while the other was
  // still using it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  static constexpr const char* kFolderPrefix = "VelnaZEP-";

  std::string path_;
  velna::ScopedFd inUse_;
};

// The base is taken by value, so the caller's string stays as it was and calls can be nested. The
// result of AppendPath is dropped: the string it leaves behind is what comes back.
std::string Join(std::string base, const std::string& component) {
  (void)VORERaruz::FileUtils::AppendPath(base, component);
  return base;
}

std::string Folder(int type) {
  std::string path;
  // A failed lookup may have left something in path, so it is cleared: an empty string is the one
  // sign of failure that callers test.
  if (!VORERaruz::FileUtils::GetDirectoryPath(type, path)) path.clear();
  return path;
}

// Where the desktop application keeps the library it installed.
std::string InstalledLibraryPath() {
  std::string folder = Folder(33);
  // An unknown folder gives an empty path instead of one built on an empty base.
  // loadInstalledRUVLibrary tests for that before it looks at the disk.
  return folder.empty() ? "" : Join(Join(folder, "Core"), kLibraryName);
}

// The current action's data; throws 1 when it is not XML.
void ParseActionData(VORERaruz::XMLParser& parser) {
  if (!parser.initWithXMLString(WorkFlowHelper::messageData())) {
    VORERaruz::UtilLog(50, kComponent, "Failed to parse the message data.");
    throw NXBSException(1);
  }
}

// Polls a started download until it is done, paused or failed; the final
// error code (0 on success).
int32_t WaitForDownload(AssetDownloadHandle& handle, uint32_t& status) {
  // The first look comes before the first sleep, so a download that has already ended costs no
  // wait. Each pass reads into a fresh progress struct, so no value carries over from the pass
  // before.
  for (;;) {
    PDMProgressStruct progress;
    (void)handle.getCurrentProgress(progress);
    status = progress.status;
    if (status == velna::PackageDownloadManager::kPdmStatusPausedByError ||
        status == velna::PackageDownloadManager::kPdmStatusFatal ||
        status == velna::PackageDownloadManager::kPdmStatusDone) {
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // The error is read once, after the status has settled. The status goes back through the
  // reference as well, because a paused download can still come with code 0;
  // prepareLatestRUVLibrary tests both.
  PDMErrorStruct error;
  (void)handle.getCurrentError(error);
  return error.errorCode;
}

// The files named "*.ruvx" below `folder`.
std::vector<std::string> FindRuvxFiles(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  // With the error_code forms nothing throws: a folder that cannot be opened gives an empty list,
  // and a failed step ends the walk with what was found so far. Links to directories are not
  // entered, which is the iterator's default.
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // The match is exact: "a.RUVX" does not count, nor does a file named just ".ruvx", since
    // std::filesystem treats a lone leading dot as part of the name and gives it no extension. An
    // error from the type test does not end the walk, because the increment that follows sets the
    // code anew.
    if (it->is_regular_file(error) && it->path().extension() == ".ruvx")
      found.push_back(it->path().string());
  }
  return found;
}

std::string ProgressData(float percent) {
  std::string data;
  NXBSUtils::createProgressMessageData(data, "", percent);
  return data;
}

}  // namespace

int PDMErrorToInstallerError(int32_t code) {
  switch (code) {
    case -60:
      return 205;
    case -50:
      return 206;
    case -45:
      return 207;
    case -30:
      return 208;
    case -20:
      return 209;
    case -15:
      return 210;
    case -10:
      return 211;
    case -8:
      return 212;
    case -4:
      return 213;
    case -3:
      return 214;
    case -230:
      return 46;
    case -220:
      return 203;
    case -190:
      return 204;
    // Any code not listed ends up here, 0 included, so callers test for 0 first. For example, -30
    // becomes 208 while -31 becomes 201, the same number prepareLatestRUVLibrary throws for a
    // download that stopped without a code.
    default:
      return 201;
  }
}

// ---- Loading ----------------------------------------------------------------------

bool WorkFlowHelper::isRUVLoaded() const {
  // This is the mutex that loading and unloading hold, so the answer never comes from the middle
  // of a swap. It can be out of date as soon as the lock is released.
  std::lock_guard<std::mutex> lock(ruvMutex_);
  return ruvLibrary_.isLoaded();
}

// Three failures stay apart: signatureError when the check refuses the library, copyError when no
// copy could be made, and 1 when the checked copy does not load. loadRUVLibrary relies on this to
// decide whether a second place may be tried.
void WorkFlowHelper::loadRUVCopy(const std::string& path, int signatureError, int copyError,
                                 const char* loadFailureLine) {
  // The copy stays while the library is loaded from it: the library may
  // read its own file.
  auto copy = std::make_unique<helper_data::VerifiedCopy>();
  std::string error;
  // Copying and checking happen before the lock is taken, so other users of the library don't wait
  // for them, and a failure here leaves the library loaded earlier in place.
  if (!copy->make(path, false, error)) {
    if (copy->signatureFailed()) {
      VORERaruz::UtilLog(50, kComponent, "Sign-check failed for RUV at path: %s", path.c_str());
      VORERaruz::UtilLog(50, kComponent, "%s", error.c_str());
      throw NXBSException(signatureError);
    }
    // Nothing was checked: a copy that cannot be made (a full temporary
    // folder) says nothing of the library's signature.
    VORERaruz::UtilLog(50, kComponent, loadFailureLine, path.c_str());
    VORERaruz::UtilLog(50, kComponent, "%s", error.c_str());
    throw NXBSException(copyError);
  }
  std::lock_guard<std::mutex> lock(ruvMutex_);
  // The order matters: the old library is unloaded first and only then is its copy dropped, since
  // a copy has to last as long as the library loaded from it.
  if (ruvLibrary_.isLoaded()) (void)ruvLibrary_.unloadLibrary();
  ruvCopy_.reset();
  // The load uses the copy's path, not the caller's, so the file that was checked is the file that
  // runs. If it fails, the local pointer removes the new copy during unwinding, and neither the
  // old library nor the new one remains.
  if (!ruvLibrary_.loadLibraryWithPath(copy->path())) {
    VORERaruz::UtilLog(50, kComponent, loadFailureLine, path.c_str());
    throw NXBSException(1);
  }
  // From here the member owns the copy, which lives until the next load or unloadRUVLibrary.
  ruvCopy_ = std::move(copy);
  VORERaruz::UtilLog(30, kComponent, "Loaded RUV successfully from path: %s", path.c_str());
}

// This can be called with nothing loaded, when it merely resets an empty pointer. uninstallZEPProc
// depends on that, as it calls this even when the load itself failed.
void WorkFlowHelper::unloadRUVLibrary() {
  std::lock_guard<std::mutex> lock(ruvMutex_);
  if (ruvLibrary_.isLoaded()) (void)ruvLibrary_.unloadLibrary();
  ruvCopy_.reset();
}

void* WorkFlowHelper::ruvFunction(const char* name) const {
  std::lock_guard<std::mutex> lock(ruvMutex_);
  // The lock covers the lookup only. The pointer is used after it is released and holds good only
  // while the library stays loaded, so the procedures unload after their last call into it.
  // Callers compare the result with null before calling.
  return ruvLibrary_.getMethodHandle(name);
}

void WorkFlowHelper::loadRUVLibrary() {
  std::string appFolder;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kApplicationMediaFolder,
                                              appFolder)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to get current app directory path");
    throw NXBSException(1);
  }
  const std::string shipped = Join(Join(appFolder, "resources"), kLibraryName);
  if (VORERaruz::FileUtils::PathExists(shipped)) {
    try {
      loadRUVCopy(shipped, kErrorSignature, 1, "Failed while loading RUV at path: %s");
      return;
    } catch (const NXBSException& error) {
      // Only a failed signature ends the search. With 72 the exception goes on to the caller and
      // the media is not tried; with 1, when the shipped library could not be copied or loaded,
      // control falls through to the library on the media.
      if (error.getErrorCode() == kErrorSignature) throw;
    }
  }
  std::string source = config_ != nullptr ? config_->getValue(ConfigXml::kEsdSourcePath) : "";
  const std::string media = Join(Join(source, "resources"), kLibraryName);
  if (!VORERaruz::FileUtils::PathExists(media)) {
    // No library at either place is a load failure; a signature failure
    // needs a library that does not verify.
    VORERaruz::UtilLog(50, kComponent, "Failed while loading RUV at path: %s", media.c_str());
    throw NXBSException(1);
  }
  loadRUVCopy(media, kErrorSignature, 1, "Failed while loading RUV at path: %s");
}

// ---- Installs ---------------------------------------------------------------------

void WorkFlowHelper::installZEPWithRUV() {
  // The braces zero the whole struct, so the fields not set below, such as the proxy name and
  // password, reach the library as null.
  RUVWorkflowParams params{};
  params.fromMedia = 1;
  params.callback = &WorkFlowHelper::ruvProgressCallbackProc;
  uint64_t outValue = 0;
  int32_t result = 0;
  auto withData =
      reinterpret_cast<RuvStartWorkflowWithDataFn>(ruvFunction("ruv_startWorkflowWithData"));
  // The form with data is preferred, as it alone can carry the media folder and the property
  // below. Without it the plain form runs, and if both are absent the result is 1, which is thrown
  // further down.
  if (withData == nullptr) {
    auto plain = reinterpret_cast<RuvStartWorkflowFn>(ruvFunction("ruv_startWorkflow"));
    result = plain != nullptr ? plain(&params, &outValue) : 1;
  } else {
    // The library is told the media folder in XML, which carries UTF-8
    // only: any other name would reach it as another folder's.
    const std::string media = mediaFolder();
    if (!VORERaruz::IsWellFormedUtf8(media)) {
      VORERaruz::UtilLog(
          50, kComponent,
          "The installer's media folder %s is not valid UTF-8: it is refused, as "
          "the install library's data cannot carry it",
          VORERaruz::EscapedUtf8(media).c_str());
      throw NXBSException(kErrorInvalidLocation);
    }
    VORERaruz::XMLParser data;
    std::string dataXml;
    void* root = nullptr;
    // If the document cannot be built, dataXml stays empty and the library is still called, with
    // an empty string.
    if (data.initWithXMLString("<data/>") && data.getRootNode(root)) {
      VORERaruz::XMLParser action;
      // The property is added only for the exact text "false"; a missing value leaves it out.
      // Action data that cannot be parsed is tolerated here, whereas installLatestZEP gives up
      // through ParseActionData.
      if (action.initWithXMLString(messageData()) &&
          ValueAt(action, "/messageData/IsRQMRequired") == "false") {
        void* properties = nullptr;
        (void)data.addChildToNode("properties", "", root, properties);
        (void)data.addChildToNode("property", "skipTVH", properties);
      }
      (void)data.addChildToNode("sourcePath", media, root);
      (void)data.getXMLString(dataXml);
    }
    VORERaruz::UtilLog(30, kComponent, "Inside InstallThreadProc. Passing dataXML to RUV: %s",
                       dataXml.c_str());
    result = withData(&params, dataXml.c_str(), &outValue);
  }
  // Every result other than 0 is a failure here, including the 6 that installLatestZEP accepts.
  // The library's own number becomes the exception's code.
  if (result != 0) {
    VORERaruz::UtilLog(50, kComponent, "RUV failed to install ZEP with result %d", result);
    throw NXBSException(result);
  }
  // This is sent directly, without going through lastZEPProgress_, so the front end gets a final
  // 100 even when the callback stopped lower, and may get it twice when the callback reached 100
  // itself.
  sendReply("zepInstallProgress", ProgressData(100));
}

void WorkFlowHelper::downloadApplicationsXml(std::string& applicationsXml) {
  // Declared first and so destroyed last: the download handle and the input stream are gone before
  // the folder they work in is deleted.
  PrivateFolder folder;
  VORERaruz::XMLParser action;
  ParseActionData(action);
  // Both conditions are tested before the address is read through config_ and before the folder is
  // named to the downloader.
  if (folder.path().empty() || config_ == nullptr) throw NXBSException(1);
  // The address comes from this side's configuration, never from the
  // message: the root side does not fetch what the user's process names.
  const std::string url = config_->getApplicationsServiceURL();

  PDMInputStruct input;
  input.assetInfo.workflowType = velna::PackageDownloadManager::kPdmWorkflowSingleFile;
  input.assetInfo.initiatorURL = url;
  input.assetInfo.operationLocation = folder.path();
  input.assetInfo.targetFileName = "applications.xml";
  input.assetInfo.validateSignature = 0;
  input.preferences.proxyUserName = ValueAt(action, "/messageData/ProxyUserName");
  input.preferences.proxyPassword = ValueAt(action, "/messageData/ProxyPassword");
  input.preferences.singleStream = 1;
  input.preferences.maxStreamBytes = velna::PackageDownloadManager::kPdmMaxDocumentBytes;
  AssetDownloadHandle handle;
  (void)handle.initialize(input);
  (void)handle.startWorkflow();
  uint32_t status = 0;
  const int32_t code = WaitForDownload(handle, status);
  if (code != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed to download the applications XML: %d", code);
    throw NXBSException(PDMErrorToInstallerError(code));
  }
  // The name must match targetFileName above. A file that cannot be opened yields an empty string
  // instead of an exception, and prepareLatestRUVLibrary is then the one to judge it. The text has
  // to be read here because the folder goes when this method returns.
  std::ifstream in(Join(folder.path(), "applications.xml"), std::ios::binary);
  applicationsXml.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WorkFlowHelper::prepareLatestRUVLibrary(const std::string& applicationsXml) {
  // This fills the member zepApplication_, not just a local: the version and the manifest address
  // are used below, and installLatestZEP later passes on familyApplicationXml from it. That method
  // therefore has to run after this one.
  if (!ZepApplication::parseApplicationsXml(zepApplication_, applicationsXml)) {
    throw NXBSException(1);
  }
  PrivateFolder folder;
  if (folder.path().empty()) throw NXBSException(1);
  StringUtils::PackageVersion required;
  (void)StringUtils::GetPackageVersionFromPackageVersionString(zepApplication_.lbsVersion,
                                                               required);
  const std::string installed = InstalledLibraryPath();
  StringUtils::PackageVersion installedVersion;
  if (!VORERaruz::FileUtils::GetDynamicLibraryVersion(installed, installedVersion)) {
    VORERaruz::UtilLog(30, kComponent, "Failed to get the RUV version from location: %s",
                       installed.c_str());
    // A failed read may have left part of a version behind, so the comparison starts again from a
    // default one.
    installedVersion = StringUtils::PackageVersion();
  }
  // Only -1, meaning installed is older than required, leads to a download. An equal or newer
  // library is loaded from where it is, and then 43 stands for a failed signature as well as a
  // failed copy, while a copy that does not load still gives 1.
  if (StringUtils::ComparePackageVersion(installedVersion, required) != -1) {
    VORERaruz::UtilLog(30, kComponent, "RUV dll is latest on machine");
    loadRUVCopy(installed, kErrorCopyInstalled, kErrorCopyInstalled,
                "Failed while loading RUV at path: %s");
    return;
  }

  VORERaruz::XMLParser action;
  ParseActionData(action);
  PDMInputStruct input;
  input.assetInfo.workflowType = velna::PackageDownloadManager::kPdmWorkflowManifestPackage;
  input.assetInfo.initiatorURL = zepApplication_.lbsManifestUrl;
  input.assetInfo.operationLocation = folder.path();
  input.assetInfo.validateSignature = 0;
  input.preferences.proxyUserName = ValueAt(action, "/messageData/ProxyUserName");
  input.preferences.proxyPassword = ValueAt(action, "/messageData/ProxyPassword");
  AssetDownloadHandle handle;
  if (handle.initialize(input) != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed to initialize VIDOR asset downloader");
    throw NXBSException(1);
  }
  if (handle.startWorkflow() != 0) {
    VORERaruz::UtilLog(50, kComponent, "Failed to start VIDOR asset download");
    throw NXBSException(1);
  }
  uint32_t status = 0;
  const int32_t code = WaitForDownload(handle, status);
  if (status == velna::PackageDownloadManager::kPdmStatusDone) {
    VORERaruz::UtilLog(30, kComponent,
                       "PDM completed with error in downloading RUV with error %d", code);
  } else {
    VORERaruz::UtilLog(50, kComponent,
                       status == velna::PackageDownloadManager::kPdmStatusFatal
                           ? "PDM stopped with fatal error in downloading RUV with error %d"
                           : "PDM paused with error in downloading RUV with error %d",
                       code);
  }
  // The code is looked at first, then the status. A code of -20 is thrown as 209; a download that
  // paused with code 0 passes this test and is stopped by the next one with 201.
  if (code != 0) throw NXBSException(PDMErrorToInstallerError(code));
  if (status != velna::PackageDownloadManager::kPdmStatusDone) throw NXBSException(201);

  // The one marker file names the library's folder; a package with none,
  // or with several that leave the choice open, keeps it at its top.
  const std::vector<std::string> markers = FindRuvxFiles(folder.path());
  std::string libraryFolder = folder.path();
  // With one marker at "<folder>/a/b.ruvx", GetParentDirectory cuts the string in place to
  // "<folder>/a" and the library is expected there. With none, or with two, libraryFolder keeps
  // the package's top.
  if (markers.size() == 1) {
    libraryFolder = markers[0];
    (void)VORERaruz::FileUtils::GetParentDirectory(libraryFolder);
  } else {
    VORERaruz::UtilLog(40, kComponent,
                       "The RUV package holds %zu ruvx files; loading RUV from its top folder",
                       markers.size());
  }
  const std::string library = Join(libraryFolder, kLibraryName);
  std::error_code error;
  // symlink_status does not follow links, so a link bearing the library's name is turned down even
  // if it points at a regular file. As an error_code is passed, a missing file makes the test
  // false instead of throwing.
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(library, error))) {
    // Nothing to load is a load failure, not a signature failure.
    VORERaruz::UtilLog(50, kComponent, "Failed while loading RUV at path: %s", library.c_str());
    throw NXBSException(1);
  }
  // A downloaded library runs as root too: it must verify like the shipped
  // one.
  loadRUVCopy(library, kErrorSignature, 1, "Failed while loading RUV at path: %s");
}

void WorkFlowHelper::installLatestZEP() {
  VORERaruz::UtilLog(30, kComponent, "Installing latest ZEP/PLX");
  VORERaruz::XMLParser action;
  ParseActionData(action);
  // These need to be named strings: params keeps bare pointers into them, which must stay valid
  // until the library call has returned.
  const std::string user = ValueAt(action, "/messageData/ProxyUserName");
  const std::string password = ValueAt(action, "/messageData/ProxyPassword");
  // The two flags react to opposite texts: skipPLX needs exactly "true" and skipTVH exactly
  // "false". A value missing from the message sets neither, so nothing is skipped by default.
  const bool skipPLX = ValueAt(action, "/messageData/IsNonQVProduct") == "true";
  const bool skipTVH = ValueAt(action, "/messageData/IsRQMRequired") == "false";

  RUVWorkflowParams params{};
  params.fromMedia = 0;
  params.callback = &WorkFlowHelper::ruvProgressCallbackProc;
  params.applicationsXml = zepApplication_.familyApplicationXml.c_str();
  params.proxyUserName = user.c_str();
  params.proxyPassword = password.c_str();
  uint64_t outValue = 0;
  // Starting at 1 makes the install fail when the library offers none of the three entry points
  // tried below.
  int32_t result = 1;
  if (auto withData = reinterpret_cast<RuvStartWorkflowWithDataFn>(
          ruvFunction("ruv_startWorkflowWithData"))) {
    VORERaruz::XMLParser data;
    std::string dataXml;
    void* root = nullptr;
    if (data.initWithXMLString("<data/>") && data.getRootNode(root)) {
      // The properties node is added even when neither flag is set, so the library then gets an
      // empty one.
      void* properties = nullptr;
      (void)data.addChildToNode("properties", "", root, properties);
      if (skipPLX) (void)data.addChildToNode("property", "skipPLX", properties);
      if (skipTVH) (void)data.addChildToNode("property", "skipTVH", properties);
      (void)data.getXMLString(dataXml);
    }
    result = withData(&params, dataXml.c_str(), &outValue);
  } else if (auto withFlags = reinterpret_cast<RuvStartWorkflowWithPropertyFlagsFn>(
                 ruvFunction("ruv_startWorkflowWithPropertyFlags"))) {
    // This form takes a single string, which holds skipPLX or nothing. Only the data form above
    // carries both properties, and the plain form below carries neither.
    result = withFlags(&params, skipPLX ? "skipPLX" : "", &outValue);
  } else if (auto plain =
                 reinterpret_cast<RuvStartWorkflowFn>(ruvFunction("ruv_startWorkflow"))) {
    result = plain(&params, &outValue);
  }
  // Both 0 and 6 count as success here, and any other result is thrown as the error code. The
  // install from media accepts only 0.
  if (result != 0 && result != 6) {
    VORERaruz::UtilLog(50, kComponent, "RUV failed to install the latest ZEP with result %d",
                       result);
    throw NXBSException(result);
  }
  sendReply("zepInstallProgress", ProgressData(100));
}

// The library calls this as a plain function with nothing but the progress record, so the object
// is found through processHelper(). It returns -1 when there is no record or no helper, 4 after
// passing on an error, and 0 otherwise.
int32_t WorkFlowHelper::ruvProgressCallbackProc(const RUVProgressInfo* info) {
  if (info == nullptr) return -1;
  WorkFlowHelper* helper = processHelper();
  if (helper == nullptr) return -1;
  if (info->errorCode != 0) {
    helper->sendReply("zepInstallError", helper_data::ErrorData(info->errorCode));
    return 4;
  }
  // Whole percents are compared, so 45.2 followed by 45.9 gives one reply, not two. The reply
  // itself carries the unrounded value.
  const int percent = static_cast<int>(info->progress);
  int last = helper->lastZEPProgress_.load();
  // Progress sent from here only rises, even if calls overlap. Say last is 40 and percent is 42:
  // if another call stores 45 first, the exchange fails, last becomes 45, and the loop ends
  // without a reply. A spurious failure of the weak exchange simply goes round again.
  while (percent > last) {
    if (helper->lastZEPProgress_.compare_exchange_weak(last, percent)) {
      helper->sendReply("zepInstallProgress", ProgressData(info->progress));
      break;
    }
  }
  return 0;
}

// ---- Removal ----------------------------------------------------------------------

void WorkFlowHelper::loadInstalledRUVLibrary() {
  const std::string installed = InstalledLibraryPath();
  if (installed.empty() || !VORERaruz::FileUtils::PathExists(installed)) {
    VORERaruz::UtilLog(50, kComponent, "Could not find Velna RUV DLL from path %s",
                       installed.c_str());
    throw NXBSException(1);
  }
  // Signature and copy failures both become 1 here, so a removal does not tell them apart by code.
  loadRUVCopy(installed, 1, 1, "Failed while loading RUV at path: %s");
}

void WorkFlowHelper::killZEPProcesses() {
  for (int type : {33, 27}) {
    const std::string folder = Folder(type);
    // A folder that cannot be resolved is skipped, so the kill call never runs with an empty
    // folder as its limit; the other folder is still handled.
    if (folder.empty()) continue;
    VORERaruz::ProcessUtils::KillAllProcessInstances("", folder, true, "");
  }
}

void WorkFlowHelper::uninstallZEPWithRUV() {
  VORERaruz::UtilLog(30, kComponent, "Starting ZEP uninstall");
  auto kwr = reinterpret_cast<RuvCleanerFn>(ruvFunction("ruv_uninstallKWRUsingKWRCleanerTool"));
  auto rqm = reinterpret_cast<RuvCleanerFn>(ruvFunction("ruv_uninstallRQMUsingRQMCleanerTool"));
  // Both cleaners are looked up before either is run, so a library lacking one of them fails with
  // nothing removed.
  if (kwr == nullptr || rqm == nullptr) {
    VORERaruz::UtilLog(50, kComponent, "Error in finding uninstall functions in ruv library");
    throw NXBSException(1);
  }
  int32_t outValue = 0;
  int32_t result = kwr(&outValue);
  // A result of 2 or more is only logged and does not throw, so the second cleaner runs whatever
  // the first one returned. Results below 2 pass without a warning.
  if (result >= 2) {
    VORERaruz::UtilLog(40, kComponent, "Failed to uninstall KWR with return code %d", result);
  }
  VORERaruz::UtilLog(30, kComponent, "Completed KWS folder uninstall");
  result = rqm(&outValue);
  if (result >= 2) {
    VORERaruz::UtilLog(40, kComponent, "Failed to uninstall RQM with return code %d", result);
  }
  VORERaruz::UtilLog(30, kComponent, "Completed RQM folder uninstall");
  VORERaruz::UtilLog(30, kComponent, "Completed ZEP uninstall");
}

// ---- Procedures -------------------------------------------------------------------

void WorkFlowHelper::runZEPInstallProcedure(WorkFlowHelper* helper,
                                            const std::function<void()>& steps) {
  int code = 1;
  bool refused = false;
  const bool succeeded = helper_data::Attempt(
      [&] {
        // Resetting to -1 lets this run report from 0 again; otherwise the highest percent of an
        // earlier run would hold back everything up to it.
        helper->lastZEPProgress_.store(-1);
        steps();
        // Unloading comes after the steps and inside the attempt, so the completion reply goes out
        // only once the library has been let go.
        helper->unloadRUVLibrary();
      },
      code, &refused);
  if (succeeded) {
    helper->sendReply("zepInstallComplete", "");
  } else {
    helper->sendReply("zepInstallError", helper_data::FailureData(code, refused));
  }
}

void WorkFlowHelper::installZEPProc(WorkFlowHelper* helper) {
  runZEPInstallProcedure(helper, [helper] {
    helper->loadRUVLibrary();
    // The check stands after the load and before the first call that installs anything, the last
    // point at which the work can be refused with the machine unchanged.
    helper->refuseWorkAfterSignal("the desktop application's install");
    helper->installZEPWithRUV();
  });
}

void WorkFlowHelper::downloadAndInstallZEPProc(WorkFlowHelper* helper) {
  runZEPInstallProcedure(helper, [helper] {
    std::string applicationsXml;
    // The order is fixed: the downloaded text chooses the library, and preparing the library also
    // fills the application data that installLatestZEP reads.
    helper->downloadApplicationsXml(applicationsXml);
    helper->prepareLatestRUVLibrary(applicationsXml);
    helper->refuseWorkAfterSignal("the desktop application's install");
    helper->installLatestZEP();
  });
}

void WorkFlowHelper::uninstallZEPProc(WorkFlowHelper* helper) {
  try {
    helper->loadInstalledRUVLibrary();
    helper->refuseWorkAfterSignal("the desktop application's removal");
    // Processes are ended only after the library has loaded and the signal check has passed, so a
    // removal that cannot start closes nothing. They go before the cleaners run on the product.
    helper->killZEPProcesses();
    helper->uninstallZEPWithRUV();
    helper->unloadRUVLibrary();
    VORERaruz::UtilLog(30, kComponent, "Completed ZEP uninstall workflow");
    helper->sendReply("zepUninstallComplete", "");
    return;
  } catch (const helper_data::RefusedAfterSignal& refusal) {
    // Nothing was removed: the answer of a removal refused after the signal.
    helper->unloadRUVLibrary();
    // A refusal has its own handler because its answer differs: it goes out as zepInstallError
    // with the refusal data, and the return keeps it from the shared ending below.
    helper->sendReply("zepInstallError", signalled_action::RefusalData(refusal.getErrorCode()));
    return;
  } catch (const NXBSException& error) {
    VORERaruz::UtilLog(30, kComponent, "Error %d occurred in ZEP uninstall",
                       error.getErrorCode());
  } catch (const std::exception&) {
    VORERaruz::UtilLog(30, kComponent, "Unknown Error occurred in ZEP uninstall");
  }
  // Reached only after one of the two logged errors. The throw may have come before or after the
  // load, and the unload copes with both.
  helper->unloadRUVLibrary();
  helper->sendReply("zepUninstallComplete", "");
}
