#include "standins/install_manager/nxim_product.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "standins/install_manager/nxim_download.h"
#include "standins/install_manager/nxim_install_db.h"
#include "standins/install_manager/nxim_stage.h"

namespace nxim_standin {
namespace {

using VORERaruz::FileUtils;

std::string Value(VORERaruz::XMLParser& parser, const char* query) {
  std::string value;
  (void)parser.stringValueForXQuery(query, value);
  return value;
}

// A name that may become one path component.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The ZIP of the product in its media folder, or empty.
std::string PackageInMedia(const ProductRequest& product) {
  if (product.esdDirectory.empty()) return "";
  std::string named = product.esdDirectory + "/" + product.sapCode + ".zip";
  if (FileUtils::PathExists(named)) return named;
  std::vector<std::string> zips;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(product.esdDirectory.c_str()), closedir);
  if (!dir) return "";
  while (struct dirent* entry = readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) zips.push_back(name);
  }
  std::sort(zips.begin(), zips.end());
  return zips.empty() ? "" : product.esdDirectory + "/" + zips[0];
}

// Commits the staged install whose stamp lies in `folder`, then removes the
// stamp and the tree it replaced.
int FinishSwap(const StageStamp& stamp, Failure& failure) {
  std::string error;
  if (!CommitInstall(stamp, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  (void)RemoveStamp(stamp.folder);
  (void)RemoveTree(StagePath(stamp.folder, stamp.key));
  return 0;
}

// Marks the removal (unless marked), moves the folder aside, deletes it and
// drops the records. Every step may be run again after an interruption.
int FinishRemoval(const InstalledProduct& product, StepContext& context, Failure& failure) {
  std::string error;
  if (!product.removalPending && !MarkRemoval(product, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  const std::string& folder = product.folder;
  const std::string aside = RemovalPath(folder);
  if (Exists(folder) && (!RemoveTree(aside) || ::rename(folder.c_str(), aside.c_str()) != 0)) {
    failure.text = "cannot move " + folder + " aside: " + std::strerror(errno);
    return kFolderNotRemoved;
  }
  context.pausePoint("removing");
  if (!RemoveTree(aside)) {
    failure.text = "cannot remove " + aside;
    return kFolderNotRemoved;
  }
  if (!DropRecords(product, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  return 0;
}

// A removal may only delete a folder the records could have made.
bool IsRemovableFolder(const std::string& folder) {
  return !folder.empty() && folder[0] == '/' && !FileUtils::IsOSSpecialPath(folder);
}

// The install folders in `parent` that an install of `sapCode` (of
// `version`, any when empty) left complete and stamped without its records:
// a stamped tree in its folder, or a stamped stage whose folder is missing.
void StampedFoldersIn(const std::string& parent, const std::string& sapCode,
                      const std::string& version, std::vector<std::string>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(parent.c_str()), closedir);
  while (struct dirent* entry = dir ? readdir(dir.get()) : nullptr) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    // Only real folders of the library's user (root when it installs).
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        (info.st_uid != ::geteuid() && info.st_uid != 0)) {
      continue;
    }
    StageStamp stamp;
    if (!ReadStamp(path, stamp) || stamp.sapCode != sapCode ||
        (!version.empty() && stamp.version != version) || ParentOf(stamp.folder) != parent) {
      continue;
    }
    const bool stage = name.rfind(kStagePrefix, 0) == 0;
    if (stage ? !Exists(stamp.folder) : stamp.folder == path) out.push_back(stamp.folder);
  }
}

// The folders of `sapCode` whose install was left complete but unrecorded:
// in the default install location and beside `folders`.
std::vector<std::string> UnrecordedInstallsOf(const std::string& sapCode,
                                              const std::string& version,
                                              const std::vector<std::string>& folders) {
  std::vector<std::string> parents;
  std::string applications;
  if (FileUtils::GetDirectoryPath(0, applications) && !applications.empty()) {
    while (applications.size() > 1 && applications.back() == '/') applications.pop_back();
    parents.push_back(applications);
  }
  for (const std::string& folder : folders) parents.push_back(ParentOf(folder));
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  std::vector<std::string> found;
  for (const std::string& parent : parents) {
    if (!parent.empty() && parent[0] == '/') StampedFoldersIn(parent, sapCode, version, found);
  }
  return found;
}

// Finishes what interrupted operations left for `sapCode`: removals that
// were started, and staged installs swapped in (or half swapped in) whose
// records were not written, in `folders`, the recorded folders, the
// folders its recorded stages were opened for and (not recorded) beside
// them and in the default install location. The versions whose removal it
// finished go to `removed`; `folders` ends with every full path it settled
// (those given, the recorded ones, those of its recorded stages and those
// whose removal it finished).
int Recover(const std::string& sapCode, std::vector<std::string>& folders, StepContext& context,
            Failure& failure, std::vector<std::string>* removed = nullptr) {
  std::vector<InstalledProduct> installs;
  std::vector<OpenedStage> opened;
  if (!ReadInstalls(sapCode, installs) || !ReadStages(sapCode, opened)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  std::vector<std::string> recorded;
  for (const InstalledProduct& install : installs) {
    if (!install.removalPending) recorded.push_back(install.folder);
  }
  for (const OpenedStage& stage : opened) folders.push_back(stage.folder);
  // A folder whose removal is finished takes no staged tree any more.
  std::vector<std::string> gone;
  for (const InstalledProduct& install : installs) {
    if (install.removalPending && IsRemovableFolder(install.folder)) {
      if (int result = FinishRemoval(install, context, failure); result != 0) return result;
      if (removed != nullptr) removed->push_back(install.version);
      gone.push_back(install.folder);
    } else {
      folders.push_back(install.folder);
    }
  }
  const auto keepFullPaths = [](std::vector<std::string>& paths) {
    std::erase_if(paths, [](const std::string& path) { return path.empty() || path[0] != '/'; });
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  };
  keepFullPaths(folders);
  for (const std::string& folder : UnrecordedInstallsOf(sapCode, "", folders)) {
    VORERaruz::UtilLog(30, "NXIM", "%s was installed in %s and not recorded: finishing it",
                       sapCode.c_str(), folder.c_str());
    folders.push_back(folder);
  }
  keepFullPaths(folders);
  for (const std::string& folder : folders) {
    StageStamp stamp;
    const bool installed =
        std::find(recorded.begin(), recorded.end(), folder) != recorded.end();
    for (const std::string& stage : StagesBeside(folder)) {
      // A swap that stopped between its renames. A stamped stage of a
      // folder that never held the product and was never swapped is the
      // work of a run that ended before its swap: it goes with the dead.
      if (!Exists(folder) && ReadStamp(stage, stamp) && stamp.folder == folder &&
          (installed || IsHalfSwapped(stage))) {
        std::string error;
        if (!SwapIn(stage, folder, error)) {
          failure.text = error;
          return kWriteFailed;
        }
      }
    }
    if (ReadStamp(folder, stamp) && stamp.folder == folder && stamp.sapCode == sapCode) {
      if (int result = FinishSwap(stamp, failure); result != 0) return result;
    }
  }
  folders.insert(folders.end(), gone.begin(), gone.end());
  keepFullPaths(folders);
  return 0;
}

// Removes what dead runs left beside the settled `folders` (after Recover,
// with the operation's own stage held), and forgets the recorded stages of
// `sapCode` that are gone.
void RemoveDeadStagesOf(const std::string& sapCode, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) (void)RemoveDeadStages(folder);
  std::vector<OpenedStage> opened;
  if (!ReadStages(sapCode, opened)) return;
  for (const OpenedStage& stage : opened) {
    if (!Exists(stage.stage)) (void)ForgetStage(stage.stage);
  }
}

// Removes the stage of an install from the media that was stopped or
// failed: nothing in it can be resumed (the next run extracts again).
void DiscardStage(const std::string& stage) {
  if (RemoveTree(stage)) (void)ForgetStage(stage);
}

// Stages the package for `folder`, swaps it in and records it.
int InstallInto(const ProductRequest& product, const std::string& folder,
                const std::string& language, StepContext& context, bool& stopped,
                Failure& failure) {
  stopped = false;
  std::vector<std::string> settled{folder};
  if (int result = Recover(product.sapCode, settled, context, failure); result != 0) {
    return result;
  }
  const std::string media = PackageInMedia(product);
  const std::string source = media.empty() ? PackageURL(product) : media;
  StageStamp stamp{product.sapCode,
                   product.version,
                   product.baseVersion,
                   product.platform,
                   product.name,
                   product.appLaunch,
                   language,
                   "",
                   folder,
                   ""};
  (void)FileUtils::GetFileNameFromPath(source, stamp.package);
  stamp.key = StageKey({product.sapCode, product.version, product.platform, folder, source});
  const std::string stage = StagePath(folder, stamp.key);
  std::string parent = folder.substr(0, folder.rfind('/'));
  std::string error;
  velna::ScopedFd ownHold;
  velna::ScopedFd& hold = context.stageHold != nullptr ? *context.stageHold : ownHold;
  hold.reset();
  // Recorded before anything is in it, so that whichever run of the
  // product comes next settles it, beside whatever folder it is for.
  if (!RecordStage(product.sapCode, {stage, folder}, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  if (!FileUtils::CreateDirectoryAtPathEx(parent.empty() ? "/" : parent, nullptr, false) ||
      !OpenStage(stage, error) || !HoldStage(stage, folder, hold, error)) {
    failure.text = error.empty() ? "cannot make " + parent : error;
    if (!Exists(stage)) (void)ForgetStage(stage);
    return kWriteFailed;
  }
  // The stage of this key is held now: what is left is of dead runs.
  RemoveDeadStagesOf(product.sapCode, settled);
  context.pausePoint("opened");
  // A stage stamped by an earlier run is complete: it only waits for its swap.
  StageStamp earlier;
  if (!ReadStamp(stage, earlier)) {
    int result = 0;
    if (media.empty()) {
      result = DownloadIntoStage(product, stage, context, stopped, failure);
    } else {
      result = ClearStage(stage, {}) ? ExtractIntoStage(media, stage, failure) : kWriteFailed;
      if (result == kWriteFailed) failure.text = "cannot empty " + stage;
      // What the media gave can be had again at once: a failed extraction
      // leaves nothing behind.
      if (result != 0) DiscardStage(stage);
    }
    if (result != 0 || stopped) return result;
  }
  context.progress(92.0f, "install");
  if (::chmod(stage.c_str(), 0755) != 0 || !WriteStamp(stage, stamp)) {
    failure.text = "cannot complete the stage " + stage;
    return kWriteFailed;
  }
  if (context.stopRequested()) {
    stopped = true;
    // Nothing of an install from the media is kept for a later run; a
    // download's complete tree is, as its partial file would be.
    if (!media.empty()) DiscardStage(stage);
    return 0;
  }
  context.pausePoint("staged");
  if (!SwapIn(stage, folder, error)) {
    failure.text = error;
    return kWriteFailed;
  }
  context.pausePoint("swapped");
  if (int result = FinishSwap(stamp, failure); result != 0) return result;
  if (!Exists(stage)) (void)ForgetStage(stage);
  context.progress(95.0f, "record");
  return 0;
}

}  // namespace

bool IsResumable(int code) { return code == kDownloadFailed || code == kNoRoom; }

std::string ErrorParameters(const Failure& failure) {
  // One element, its text escaped by the XML layer.
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  void* element = nullptr;
  std::string text;
  const bool drive = !failure.driveName.empty();
  if (!parser.initWithXMLString("<errorData/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode(drive ? "driveName" : "errorParam",
                             drive ? failure.driveName : failure.text, root, element) ||
      !parser.getXMLStringOfNode(element, text)) {
    return "";
  }
  return text;
}

bool ProductRequest::parse(const std::string& driverXml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) return false;
  sapCode = Value(parser, "/DriverInfo/ProductInfo/SAPCode");
  // The document that the installer builds from its command line (uninstall,
  // update, launch) spells the element "SapCode".
  if (sapCode.empty()) sapCode = Value(parser, "/DriverInfo/ProductInfo/SapCode");
  version = Value(parser, "/DriverInfo/ProductInfo/CodexVersion");
  baseVersion = Value(parser, "/DriverInfo/ProductInfo/BaseVersion");
  platform = Value(parser, "/DriverInfo/ProductInfo/Platform");
  name = Value(parser, "/DriverInfo/ProductInfo/Name");
  esdDirectory = Value(parser, "/DriverInfo/ProductInfo/EsdDirectory");
  appLaunch = Value(parser, "/DriverInfo/ProductInfo/AppLaunch");
  proxyUserName = Value(parser, "/DriverInfo/RequestInfo/ProxyUserName");
  proxyPassword = Value(parser, "/DriverInfo/RequestInfo/ProxyPassword");
  if (!IsPlainName(name)) name = sapCode;
  if (appLaunch.empty()) appLaunch = "bin/launch";
  return IsPlainName(sapCode) && IsPlainName(version) && IsPlainName(platform);
}

int InstallProduct(const ProductRequest& product, const std::string& installLocation,
                   const std::string& language, StepContext& context, bool& stopped,
                   Failure& failure) {
  stopped = false;
  std::string parent = installLocation;
  if (parent.empty() && !FileUtils::GetDirectoryPath(0, parent)) {
    failure.text = "no applications folder";
    return kBadInstallFolder;
  }
  if (parent[0] != '/') {
    failure.text = "the install location " + parent + " is not a full path";
    return kRelativeFolder;
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  const std::string folder = (parent == "/" ? "" : parent) + "/" + product.name;
  if (FileUtils::IsOSSpecialPath(folder)) {
    failure.text = "refused install folder " + folder;
    return kBadInstallFolder;
  }
  return InstallInto(product, folder, language, context, stopped, failure);
}

int UpdateProduct(const ProductRequest& product, const std::string& language,
                  StepContext& context, bool& stopped, Failure& failure) {
  stopped = false;
  std::vector<InstalledProduct> installs;
  if (!ReadInstalls(product.sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  // The update goes into the folder of the installed version.
  for (auto it = installs.rbegin(); it != installs.rend(); ++it) {
    if (it->version != product.version && !it->removalPending &&
        IsRemovableFolder(it->folder)) {
      return InstallInto(product, it->folder, language, context, stopped, failure);
    }
  }
  return InstallProduct(product, "", language, context, stopped, failure);
}

int UninstallProduct(const ProductRequest& product, StepContext& context, Failure& failure) {
  const std::string family = FamilyOf(product.platform);
  const auto isAsked = [&](const InstalledProduct& install) {
    return install.version == product.version && install.family == family;
  };
  std::vector<InstalledProduct> installs;
  if (!ReadInstalls(product.sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  // The folder of the version to remove, before an interrupted update into
  // it is finished below: the product then lives there in that version.
  std::string askedFolder;
  for (const InstalledProduct& install : installs) {
    if (isAsked(install) && !install.removalPending) askedFolder = install.folder;
  }
  // An install of this version that was left complete but unrecorded: the
  // settling below either finishes it (it is then removed as installed) or
  // takes it away; either way the product is gone, as asked.
  const bool unsettled = HasUnsettledInstall(product.sapCode, product.version);
  std::vector<std::string> removed;
  std::vector<std::string> settled;
  if (int result = Recover(product.sapCode, settled, context, failure, &removed); result != 0) {
    return result;
  }
  RemoveDeadStagesOf(product.sapCode, settled);
  // A removal of this version that an earlier run left is finished now.
  if (std::find(removed.begin(), removed.end(), product.version) != removed.end()) return 0;
  if (!ReadInstalls(product.sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  auto install = std::find_if(installs.begin(), installs.end(), isAsked);
  if (install == installs.end() && !askedFolder.empty()) {
    install = std::find_if(installs.begin(), installs.end(), [&](const InstalledProduct& other) {
      return other.folder == askedFolder;
    });
    if (install != installs.end()) {
      VORERaruz::UtilLog(30, "NXIM",
                         "%s %s in %s was replaced by %s when its interrupted update was "
                         "finished: removing %s",
                         product.sapCode.c_str(), product.version.c_str(), askedFolder.c_str(),
                         install->version.c_str(), install->version.c_str());
    }
  }
  if (install == installs.end() && unsettled &&
      !HasUnsettledInstall(product.sapCode, product.version)) {
    VORERaruz::UtilLog(30, "NXIM", "%s %s: its interrupted install was taken away",
                       product.sapCode.c_str(), product.version.c_str());
    return 0;
  }
  if (install == installs.end()) {
    failure.text = product.sapCode + " " + product.version + " is not installed";
    return kNotInstalled;
  }
  if (!IsRemovableFolder(install->folder)) {
    failure.text = "refused to remove " + install->folder;
    return kFolderNotRemoved;
  }
  return FinishRemoval(*install, context, failure);
}

bool HasUnsettledInstall(const std::string& sapCode, const std::string& version) {
  std::vector<InstalledProduct> installs;
  std::vector<std::string> folders;
  if (PeekInstalls(sapCode, installs)) {
    for (const InstalledProduct& install : installs) folders.push_back(install.folder);
  }
  std::vector<OpenedStage> opened;
  if (PeekStages(sapCode, opened)) {
    for (const OpenedStage& stage : opened) folders.push_back(stage.folder);
  }
  return !UnrecordedInstallsOf(sapCode, version, folders).empty();
}

int LaunchProduct(const ProductRequest& product, std::string& error) {
  const InstalledProduct installed{product.sapCode, product.version, FamilyOf(product.platform),
                                   "", false};
  const std::string folder = ReadMeta(installed, "InstallDir");
  const std::string launch = ReadMeta(installed, "AppLaunch");
  if (folder.empty() || launch.empty()) {
    error = product.sapCode + " " + product.version + " is not installed";
    return kNotInstalled;
  }
  std::string program = folder + "/" + launch;
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  if (launch.find("..") != std::string::npos ||
      !VORERaruz::ProcessUtils::LaunchProcessDeElevated(program, {}, ignored, false, exitCode,
                                                        false)) {
    error = "cannot launch " + program + " as the console user";
    return kLaunchFailed;
  }
  return 0;
}

std::string FindConflictingProcesses(const std::string& xml) {
  VORERaruz::XMLParser input;
  if (!input.initWithXMLString(xml)) return "";
  int count = 0;
  void* list = input.getNodeListForXQuery("//ConflictingProcess", &count);
  std::vector<std::pair<std::string, std::string>> wanted;  // program, display name
  for (int i = 0; i < count; ++i) {
    void* node = input.getNodeAtIndexFromNodeList(list, i);
    std::map<std::string, std::string> children = input.getMapFromNode(node);
    std::string program = children["ProcessName"];
    if (program.empty() && children.empty())
      (void)input.getNodeValueAtIndexFromNodeList(list, i, program);
    if (program.empty()) continue;
    std::string display = children["DisplayName"].empty() ? program : children["DisplayName"];
    wanted.emplace_back(program, display);
  }
  std::vector<std::string> running;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (proc && !wanted.empty()) {
    struct dirent* entry = readdir(proc.get());
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path;
    std::string name;
    if (!VORERaruz::getProcessNameFromPID(atoi(entry->d_name), path)) continue;
    (void)FileUtils::GetFileNameFromPath(path, name);
    for (auto& [program, display] : wanted) {
      if (name == program &&
          std::find(running.begin(), running.end(), display) == running.end()) {
        running.push_back(display);
      }
    }
  }
  if (running.empty()) return "";
  VORERaruz::XMLParser answer;
  void* root = nullptr;
  void* errorData = nullptr;
  void* processes = nullptr;
  std::string text;
  (void)answer.initWithXMLString("<messageData/>");
  (void)answer.getRootNode(root);
  (void)answer.addChildToNode("errorData", "", root, errorData);
  (void)answer.addChildToNode("conflictingProcesses", "", errorData, processes);
  for (const std::string& display : running)
    (void)answer.addChildToNode("process", display, processes);
  (void)answer.getXMLString(text);
  return text;
}

}  // namespace nxim_standin
