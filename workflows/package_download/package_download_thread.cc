// The download thread of the customised package: one run per entry into
// the download state.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "foundation/base/random.h"
#include "foundation/codesign/crypt_utils.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/user_files.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/console_user.h"
#include "foundation/system/user_file_access.h"
#include "startup/config/config_xml.h"
#include "startup/products/esd_meta_data.h"
#include "workflows/manager/workflow_manager.h"
#include "workflows/package_download/package_download_states.h"

namespace {

using velna::PackageDownloadManager::PDMErrorStruct;
using velna::PackageDownloadManager::PDMInputStruct;
using velna::PackageDownloadManager::PDMProgressStruct;

constexpr const char* kComponent = "WorkflowManager";
constexpr int kErrorGeneral = 113;
constexpr int kErrorForcedResume = 119;
constexpr int kErrorFileSystem = 116;
constexpr int kErrorWritePermission = 121;
constexpr int kErrorNoRoom = 120;
constexpr int kMaxForcedResumes = 3;
// Renames that lose a race for a free name before the move gives up.
constexpr int kMaxRenameAttempts = 16;
// Runs of one package into one folder that can work at once, each on a
// working name of its own.
constexpr int kMaxWorkingNames = 16;
// Working names looked at before a run takes one drawn at random: names
// that another user's files take are passed over without counting among the
// runs.
constexpr int kMaxNamesLookedAt = 1024;
// Names drawn at random that a run tries, and the random bytes of each
// (written as twice as many hexadecimal digits).
constexpr int kMaxRandomNames = 16;
constexpr size_t kRandomKeyBytes = 8;

// A name that stays inside the folder it is joined to.
bool IsPlainFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string LastComponent(const std::string& path) {
  std::string name = path;
  (void)VORERaruz::FileUtils::GetFileNameFromPath(path, name);
  return name;
}

}  // namespace

// The same name in every run, so that a run resumes what an earlier one
// left (the engine's resume record decides whether the bytes still fit the
// server's file).
std::string PackageDownloadName(const VOXRPackageInfo& package) {
  const std::string identity = package.packageId + "\n" + package.orgId + "\n" +
                               package.downloadUrl + "\n" + package.downloadFileSize;
  unsigned char* raw = nullptr;
  unsigned int length = 0;
  (void)VORERaruz::CryptUtils::getSHAHash(
      reinterpret_cast<const unsigned char*>(identity.data()), identity.size(), raw, length);
  const std::unique_ptr<unsigned char[]> digest(raw);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "VelnaPackage-";
  for (unsigned int i = 0; i < 8 && i < length; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0x0f];
  }
  return name;
}

namespace {

// The n-th working name of a download (n from 1): the download's own name,
// then "<name>-2" and on.
std::string WorkingName(const std::string& baseName, int number) {
  return number == 1 ? baseName : baseName + "-" + std::to_string(number);
}

// "VelnaPackage-" and the 16 hex digits of PackageDownloadName.
constexpr size_t kWorkingNameLength = 13 + 16;

// `count` lower-case hexadecimal digits at `at` of `text`.
bool IsHexRun(const std::string& text, size_t at, size_t count) {
  if (at > text.size() || text.size() - at < count) return false;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The working name that the folder entry `entry` belongs to (the name
// itself, its lock file, partial file or resume record), or empty: a
// download's own name, a further one ("-2" up to the last number looked
// at) or one drawn at random.
std::string WorkingNameOfEntry(const std::string& entry) {
  if (entry.rfind("VelnaPackage-", 0) != 0 || !IsHexRun(entry, kWorkingNameLength - 16, 16)) {
    return "";
  }
  size_t end = kWorkingNameLength;
  if (IsHexRun(entry, end + 1, 2 * kRandomKeyBytes) && entry[end] == '-') {
    // A name drawn at random: "-" and its hexadecimal digits.
    end += 1 + 2 * kRandomKeyBytes;
  } else if (end < entry.size() && entry[end] == '-') {
    // A further name: "-2" up to the last number looked at, without
    // leading zeros.
    size_t digits = end + 1;
    int number = 0;
    while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9' &&
           number <= kMaxNamesLookedAt) {
      number = number * 10 + (entry[digits] - '0');
      ++digits;
    }
    if (entry[end + 1] == '0' || number < 2 || number > kMaxNamesLookedAt) return "";
    end = digits;
  }
  const std::string rest = entry.substr(end);
  if (rest.empty() || rest == ".lock" || rest == ".rqmdownload" ||
      rest == ".rqmdownload.rqmd") {
    return entry.substr(0, end);
  }
  return "";
}

// The working names of any package that have files in the folder open at
// `folder`.
std::set<std::string> WorkingNamesIn(int folder) {
  std::set<std::string> names;
  for (const std::string& entry : VORERaruz::EntriesOf(folder)) {
    std::string name = WorkingNameOfEntry(entry);
    if (!name.empty()) names.insert(std::move(name));
  }
  return names;
}

// The engine's files of the working name `name`: the finished download, the
// partial file and its resume record.
std::vector<std::string> FilesOfName(const std::string& name) {
  return {name, name + ".rqmdownload", name + ".rqmdownload.rqmd"};
}

// The engine's files of the working name `name` in the folder open at
// `folder` are regular files of `owner`'s own where there are any.
bool OnlyFilesOf(int folder, const std::string& name, uid_t owner) {
  for (const std::string& file : FilesOfName(name)) {
    struct stat info {};
    if (fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!S_ISREG(info.st_mode) || !VORERaruz::IsOwnEntry(info, owner)) return false;
  }
  return true;
}

// Nothing but `owner`'s own is at the names the download of the working
// name `name` uses in the folder open at `folder` (its files, and the
// engine's inflated copy of a compressed stream): another user's file,
// link or FIFO there, or a second name of anyone's file, is never used,
// replaced or removed, so the name cannot be used either.
bool NothingElseAt(int folder, const std::string& name, uid_t owner) {
  std::vector<std::string> names = FilesOfName(name);
  names.push_back(name + ".rqmdownload.inflate");
  for (const std::string& file : names) {
    struct stat info {};
    if (fstatat(folder, file.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    if (!VORERaruz::IsOwnEntry(info, owner)) return false;
  }
  return true;
}

enum class Removal { kRemoved, kMissing, kAnotherUsers, kFailed };

// Removes the entry `name` of the folder open at `folder` when it is
// `owner`'s own; anything else stays as it is. In a folder whose sticky bit
// keeps users from removing or replacing each other's entries, what was
// `owner`'s at the look is still theirs at the removal.
Removal RemoveOwnEntry(int folder, const std::string& name, uid_t owner) {
  struct stat info {};
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!VORERaruz::IsOwnEntry(info, owner)) return Removal::kAnotherUsers;
    if (unlinkat(folder, name.c_str(), 0) == 0) return Removal::kRemoved;
  }
  return errno == ENOENT ? Removal::kMissing : Removal::kFailed;
}

// The installer code of a working name that cannot be held.
int SlotErrorCode(int error) {
  return error == EACCES || error == EPERM || error == EROFS ? kErrorWritePermission
                                                             : kErrorFileSystem;
}

// The name the finished package gets: the package's own file name, or the
// last part of its address, reduced to a plain name; the download's own name
// followed by ".package" when neither is one (never the download's own name,
// which a later run of the same package clears).
std::string FinalFileName(const VOXRPackageInfo& package, const std::string& target) {
  std::string name = LastComponent(package.downloadFileName);
  if (IsPlainFileName(name)) return name;
  std::string url = package.downloadUrl.substr(0, package.downloadUrl.find_first_of("?#"));
  name = LastComponent(url);
  if (IsPlainFileName(name) && url.find('/') != std::string::npos) return name;
  return target + ".package";
}

}  // namespace

void PackageDownloadFlow::packageDownloadThreadProc(void* flow) {
  static_cast<PackageDownloadFlow*>(flow)->runDownload();
}

void PackageDownloadFlow::end(Outcome outcome) {
  // A repeat goes on with the same working name, in the same folder. The
  // folder's descriptor stays open until the next run reaches its folder:
  // the engine's session, which names the folder through it, may still be
  // closing.
  if (outcome != Outcome::kRepeat) slot_.release();
  outcome_.store(outcome);
  ended_.store(true);
  manager_->signalHelperAction();
}

DLEPrefStruct PackageDownloadFlow::downloadPreferences() const {
  DLEPrefStruct preferences;
  ConfigXml* config = manager_->config();
  if (config != nullptr) {
    preferences.proxyUserName = config->getValue(ConfigXml::kProxyUserName);
    preferences.proxyPassword = config->getValue(ConfigXml::kProxyPassword);
  }
  return preferences;
}

void PackageDownloadFlow::runDownload() {
  WorkflowManager& manager = *manager_;
  // Whose the package is decides who writes it, wherever the folder lies.
  // The console user's Downloads folder as their settings name it, and the
  // folder chosen on the options page, are the console user's: a root run
  // fetches and names the package as that user, so it writes only where
  // that user could. A folder the run's starter named with --downloadDir is
  // the starter's own choice, written with the starter's identity (root's,
  // for a root shell or sudo). The download's own threads start from this
  // one and inherit it.
  std::optional<VORERaruz::ScopedUserFileAccess> asUser;
  const uid_t starter = VORERaruz::RunStarter();
  VORERaruz::ConsoleUserInfo owner;
  bool known = true;
  if (!manager.config()->isProductDownloadLocationFromStarter() ||
      (VORERaruz::GetConsoleUser(owner) && owner.uid == starter)) {
    asUser.emplace(VORERaruz::ScopedUserFileAccess::kConsoleUser);
  } else if (starter != geteuid()) {
    // Nobody to write for is no licence to write as root.
    known = VORERaruz::GetUserInfo(starter, owner);
    if (known) asUser.emplace(owner);
  }
  if (!known || (asUser && !asUser->usable())) {
    fail(kErrorFileSystem);
    return;
  }
  const std::string folder = manager.config()->getProductDownloadLocation();
  if (folder.empty()) {
    VORERaruz::UtilLog(50, kComponent, "There is no download folder");
    fail(kErrorGeneral);
    return;
  }
  // A repeat goes on in the folder its working name is held in; otherwise
  // the folder is reached afresh (its missing folders made) as its writer:
  // by a writer who is a user, as that user, whose permissions bound where
  // their links lead (never through /proc, whose links such as
  // ~/dl -> /proc/self/cwd would lead into this process's own folders); by
  // root, as install folders are, following only root's links, to a folder
  // no other user may change. Every later step works relative to the
  // folder's descriptor: the slot, the engine (through
  // "/proc/self/fd/<descriptor>") and the final move.
  if (!slot_.held() || !folder_.valid()) {
    slot_.release();
    folder_.reset();
    folderPath_.clear();
    std::string why;
    if (!VORERaruz::ReachFolderToWrite(folder, folder_, &why)) {
      VORERaruz::UtilLog(50, kComponent, "The download folder %s is refused: %s",
                         folder.c_str(), why.c_str());
      fail(kErrorWritePermission);
      return;
    }
    folderPath_ = "/proc/self/fd/" + std::to_string(folder_.get());
    struct stat held {};
    struct stat through {};
    if (fstat(folder_.get(), &held) != 0 || stat(folderPath_.c_str(), &through) != 0 ||
        held.st_dev != through.st_dev || held.st_ino != through.st_ino) {
      VORERaruz::UtilLog(50, kComponent,
                         "The download folder %s cannot be reached through its descriptor %s",
                         folder.c_str(), folderPath_.c_str());
      fail(kErrorFileSystem);
      return;
    }
    VORERaruz::UtilLog(20, kComponent, "The download folder %s is held open as %s",
                       folder.c_str(), folderPath_.c_str());
  }
  VOXRPackageInfo* package =
      manager.metaData() != nullptr ? manager.metaData()->packageInfo.get() : nullptr;
  std::string target;
  std::unique_ptr<PackageDownloadSession> session;
  if (package != nullptr) {
    int slotError = 0;
    target = takeWorkingName(PackageDownloadName(*package), slotError);
    if (target.empty()) {
      fail(slotError);
      return;
    }
    VORERaruz::UtilLog(30, kComponent, "Starting the download for package %s",
                       package->downloadFileName.c_str());
    // A download an earlier run finished but could not name is fetched
    // again: nothing tells whether it is still the server's file.
    removeUnmovedDownload(target);
    PDMInputStruct input;
    input.assetInfo.workflowType = velna::PackageDownloadManager::kPdmWorkflowSingleFile;
    input.assetInfo.initiatorURL = package->downloadUrl;
    input.assetInfo.headRequestURL = package->headUrl;
    input.assetInfo.operationLocation = folderPath_;
    input.assetInfo.targetFileName = target;
    input.assetInfo.reservedFlag = 0;
    input.assetInfo.validateSignature = 0;
    const long long size = StringUtils::NativeStringToLong(package->downloadFileSize);
    input.assetInfo.assetSize = size > 0 ? static_cast<uint64_t>(size) : 0;
    input.preferences = downloadPreferences();
    // Segments with resume records where the server serves ranges: a
    // cancelled, failed or killed run leaves what it fetched for the next.
    input.preferences.singleStream = 0;
    input.preferences.brightrailDownload = 1;
    input.preferences.rawUrl = 1;
    input.preferences.maxStreamBytes = input.assetInfo.assetSize;
    session = settings_.makeSession();
    if (session->initialize(input) != 0) {
      VORERaruz::UtilLog(50, kComponent, "Failed to initialize download engine");
      session.reset();
    } else if (session->startWorkflow() != 0) {
      VORERaruz::UtilLog(50, kComponent, "Failed to start download engine");
      session.reset();
    }
  }
  if (session == nullptr) {
    fail(kErrorGeneral);
    return;
  }
  pollDownload(*session, target);
}

void PackageDownloadFlow::pollDownload(PackageDownloadSession& session,
                                       const std::string& target) {
  WorkflowManager& manager = *manager_;
  int lastPercent = -1;
  int forcedResumes = 0;
  for (;;) {
    sleep(settings_.pollInterval);
    PDMErrorStruct error(0, 1, "");
    (void)session.getCurrentError(error);
    const int code = mapDownloadErrorToInstallerError(error);
    PDMProgressStruct progress;
    (void)session.getCurrentProgress(progress);

    if (manager.isCancelled()) {
      VORERaruz::UtilLog(30, kComponent,
                         "The user cancelled the package download: stopping its transfers");
      (void)session.closeWorkflow();
      // The user asked for nothing to be kept.
      removeDownload(target, "the user cancelled the download");
      end(Outcome::kCancelled);
      return;
    }

    // The forced resume of error 119, while it has tries left.
    auto forceResume = [&] {
      if (forcedResumes >= kMaxForcedResumes || code != kErrorForcedResume) return;
      lastPercent = progress.percent;
      ++forcedResumes;
      sleep(settings_.forceRetryStep * forcedResumes);
      VORERaruz::UtilLog(20, kComponent, "Attempting a force retry for the '%d' time",
                         forcedResumes);
      (void)session.resumeWorkflow();
    };

    const uint32_t status = progress.status;
    if (status == velna::PackageDownloadManager::kPdmStatusRunning && code == 0) {
      if (progress.percent != lastPercent) forcedResumes = 0;
      if (progress.percent >= 0)
        manager.progressTracker().sendProgress(progress.percent, -1, "");
      continue;
    }
    if (status == velna::PackageDownloadManager::kPdmStatusRunning ||
        status == velna::PackageDownloadManager::kPdmStatusPausedByError) {
      if (forcedResumes >= kMaxForcedResumes && code == kErrorForcedResume) error.resumable = 0;
      if (error.resumable == 0) {
        giveUp(session, target, code);
        return;
      }
      VORERaruz::UtilLog(50, kComponent, "Retryable error '%d' occurred while download", code);
      if (code == kErrorForcedResume) {
        forceResume();
        continue;
      }
      showDownloadError(manager, code, true);
      // The user may have entered new proxy credentials meanwhile.
      (void)session.setDownloadPreference(downloadPreferences());
      VORERaruz::UtilLog(20, kComponent, "Resuming package download");
      (void)session.resumeWorkflow();
      continue;
    }
    if (status == velna::PackageDownloadManager::kPdmStatusFatal) {
      giveUp(session, target, code);
      return;
    }
    if (status == velna::PackageDownloadManager::kPdmStatusDone) {
      if (!isThePackage(target)) {
        giveUp(session, target, kErrorGeneral);
        return;
      }
      finishPackageDownload(target);
      return;
    }
    forceResume();
  }
}

void PackageDownloadFlow::giveUp(PackageDownloadSession& session, const std::string& target,
                                 int code) {
  VORERaruz::UtilLog(60, kComponent, "Fatal Error '%d' occurred while download", code);
  VORERaruz::UtilLog(20, kComponent, "Closing package download");
  (void)session.closeWorkflow();
  if (code == kErrorNoRoom) {
    // Nothing can resume it until room is made, and it holds the rest of
    // the volume.
    removeDownload(target, "the volume is full");
  } else {
    removeUnmovedDownload(target);
  }
  // Each of the two kinds is repeated once; the repeat goes on from what
  // this one fetched when the server's file is still the same.
  for (auto [repeatedCode, retried] : {std::pair{kErrorForcedResume, &retriedAfterError119_},
                                       std::pair{kErrorGeneral, &retriedAfterError113_}}) {
    if (code != repeatedCode || retried->load()) continue;
    VORERaruz::UtilLog(30, kComponent,
                       "Download for current package failed with error %d, retrying once "
                       "more: the repeat fetches in segments where the server serves ranges "
                       "and goes on from what this attempt fetched when the server's file is "
                       "the same",
                       code);
    retried->store(true);
    manager_->setResult(WorkflowManager::kEventRepeat);
    end(Outcome::kRepeat);
    return;
  }
  retriedAfterError113_.store(false);
  retriedAfterError119_.store(false);
  fail(code);
}

bool PackageDownloadFlow::isThePackage(const std::string& target) const {
  const long long size =
      StringUtils::NativeStringToLong(manager_->metaData()->packageInfo->downloadFileSize);
  struct stat file {};
  if (size <= 0 || fstatat(folder_.get(), target.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0 ||
      file.st_size == size) {
    return true;
  }
  VORERaruz::UtilLog(50, kComponent,
                     "The downloaded file has %lld bytes where the package has %lld: it is not "
                     "the package",
                     static_cast<long long>(file.st_size), size);
  return false;
}

void PackageDownloadFlow::finishPackageDownload(const std::string& target) {
  WorkflowManager& manager = *manager_;
  VOXRPackageInfo& package = *manager.metaData()->packageInfo;
  const std::string folder = manager.config()->getProductDownloadLocation();
  const std::string name = FinalFileName(package, target);

  // The free name is taken without replacing anything another program put
  // there between the look-up and the move, in the folder held.
  std::string finalName;
  for (int attempt = 0; attempt < kMaxRenameAttempts && finalName.empty(); ++attempt) {
    const std::string candidate =
        LastComponent(VORERaruz::FileUtils::GetUniquifiedFileInDirectory(folderPath_, name));
    if (!IsPlainFileName(candidate)) break;
    if (renameat2(folder_.get(), target.c_str(), folder_.get(), candidate.c_str(),
                  RENAME_NOREPLACE) == 0) {
      finalName = candidate;
    } else if (errno != EEXIST) {
      VORERaruz::UtilLog(50, kComponent, "Failed to move %s/%s to %s: %s", folder.c_str(),
                         target.c_str(), candidate.c_str(), std::strerror(errno));
      break;
    }
  }
  if (finalName.empty()) {
    VORERaruz::UtilLog(50, kComponent, "The downloaded package could not get its name %s",
                       name.c_str());
    removeUnmovedDownload(target);
    fail(kErrorFileSystem);
    return;
  }
  package.downloadFileName = finalName;
  VORERaruz::UtilLog(20, kComponent, "Package download completed");
  end(Outcome::kFinished);
}

void PackageDownloadFlow::fail(int code) {
  // The error page may wait long: the name is free for another run.
  slot_.release();
  showDownloadError(*manager_, code, false);
  end(Outcome::kFailed);
}

std::string PackageDownloadFlow::shownPath(const std::string& name) const {
  std::string path = manager_->config()->getProductDownloadLocation();
  (void)VORERaruz::FileUtils::AppendPath(path, name);
  return path;
}

void PackageDownloadFlow::removeUnmovedDownload(const std::string& target) {
  if (!IsPlainFileName(target)) return;
  if (RemoveOwnEntry(folder_.get(), target, VORERaruz::FileSystemUid()) == Removal::kRemoved) {
    VORERaruz::UtilLog(30, kComponent, "Removed the unnamed finished download %s",
                       shownPath(target).c_str());
  }
  const std::string partial = target + ".rqmdownload";
  struct stat info {};
  if (fstatat(folder_.get(), partial.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    VORERaruz::UtilLog(30, kComponent, "The partial download %s stays for a later run",
                       shownPath(partial).c_str());
  }
}

void PackageDownloadFlow::removeDownload(const std::string& target, const char* why) {
  if (!IsPlainFileName(target)) return;
  const uid_t owner = VORERaruz::FileSystemUid();
  for (const std::string& name : FilesOfName(target)) {
    const std::string file = shownPath(name);
    switch (RemoveOwnEntry(folder_.get(), name, owner)) {
      case Removal::kRemoved:
        VORERaruz::UtilLog(30, kComponent, "Removed %s: %s", file.c_str(), why);
        break;
      case Removal::kAnotherUsers:
        VORERaruz::UtilLog(40, kComponent, "%s is not this user's own: it stays", file.c_str());
        break;
      case Removal::kFailed:
        VORERaruz::UtilLog(50, kComponent, "Could not remove %s (%s): %s", file.c_str(), why,
                           std::strerror(errno));
        break;
      case Removal::kMissing:
        break;
    }
  }
}

DownloadSlot::Take PackageDownloadFlow::takeIfOwn(int folder, const std::string& name,
                                                  uid_t owner) {
  const DownloadSlot::Take taken = slot_.take(folder, name, owner);
  if (taken != DownloadSlot::Take::kTaken || NothingElseAt(folder, name, owner)) return taken;
  // No run of this writer's can use the name while what is there stays:
  // what this writer has of it cannot be resumed, and goes while this run
  // holds the name.
  removeDownload(name, "no run of this user's can use its name");
  slot_.release();
  return DownloadSlot::Take::kPassed;
}

std::string PackageDownloadFlow::takeWorkingName(const std::string& baseName, int& error) {
  const uid_t owner = VORERaruz::FileSystemUid();
  const int folder = folder_.get();
  const std::string shown = manager_->config()->getProductDownloadLocation();
  // A repeat of this run keeps the name it held, unless another user's file
  // has come to its names meanwhile.
  if (slot_.held()) {
    if (NothingElseAt(folder, slot_.name(), owner)) return slot_.name();
    slot_.release();
  }
  auto cannotHold = [&](const std::string& name) {
    const int failure = errno;
    VORERaruz::UtilLog(50, kComponent, "Cannot hold the download's name %s in %s: %s",
                       name.c_str(), shown.c_str(), std::strerror(failure));
    error = SlotErrorCode(failure);
    return std::string();
  };
  int held = 0;
  int passed = 0;
  for (int number = 1; number <= kMaxNamesLookedAt && held < kMaxWorkingNames; ++number) {
    const std::string name = WorkingName(baseName, number);
    const DownloadSlot::Take taken = takeIfOwn(folder, name, owner);
    if (taken == DownloadSlot::Take::kHeld) {
      ++held;
      continue;
    }
    if (taken == DownloadSlot::Take::kFailed) return cannotHold(name);
    if (taken == DownloadSlot::Take::kPassed) {
      // The name is not held: whatever of it is this writer's may be a live
      // run's, and stays.
      ++passed;
      continue;
    }
    if (passed > 0) {
      VORERaruz::UtilLog(30, kComponent,
                         "Another user's files take %d of this package's working names in %s: "
                         "they are passed over and left as they are",
                         passed, shown.c_str());
    }
    if (held > 0) {
      VORERaruz::UtilLog(30, kComponent,
                         "Another run is downloading this package into %s: this run works on "
                         "%s of its own",
                         shown.c_str(), name.c_str());
    }
    removeLeftWorkingNames();
    return name;
  }
  if (held >= kMaxWorkingNames) {
    VORERaruz::UtilLog(50, kComponent,
                       "Every working name of this package in %s is held by another run",
                       shown.c_str());
    error = kErrorFileSystem;
    return "";
  }
  // Every derived name that no live run holds is taken by what others put
  // there, which anyone can do: the names follow from the package. A name
  // nobody can foresee is free; only a resume by a later run is lost.
  for (int attempt = 0; attempt < kMaxRandomNames; ++attempt) {
    const std::string key = velna::RandomHex(kRandomKeyBytes, *settings_.random);
    if (key.empty()) break;
    const std::string name = baseName + "-" + key;
    const DownloadSlot::Take taken = takeIfOwn(folder, name, owner);
    if (taken == DownloadSlot::Take::kFailed) return cannotHold(name);
    if (taken != DownloadSlot::Take::kTaken) continue;
    VORERaruz::UtilLog(40, kComponent,
                       "Another user's files take %d of this package's working names in %s "
                       "and %d are held by other runs: this run works on %s, a name drawn at "
                       "random, which no later run resumes",
                       passed, shown.c_str(), held, name.c_str());
    removeLeftWorkingNames();
    return name;
  }
  VORERaruz::UtilLog(50, kComponent,
                     "No working name of this package in %s is free: %d are held by other "
                     "runs, %d are taken by another user's files, and no name drawn at random "
                     "could be taken",
                     shown.c_str(), held, passed);
  error = kErrorFileSystem;
  return "";
}

void PackageDownloadFlow::removeLeftWorkingNames() {
  const uid_t owner = VORERaruz::FileSystemUid();
  const int folder = folder_.get();
  for (const std::string& name : WorkingNamesIn(folder)) {
    if (name == slot_.name()) continue;
    // Only what is provably a dead run's: its lock file, left by a killed
    // run and held by nobody; a further name's files with it (or without
    // one, when it ended without its lock file), all of them this user's.
    DownloadSlot left;
    DownloadSlot::Take taken = left.takeLeft(folder, name, owner);
    const bool further = name.size() > kWorkingNameLength;
    struct stat lock {};
    if (taken != DownloadSlot::Take::kTaken && further &&
        fstatat(folder, DownloadSlot::LockFileName(name).c_str(), &lock, AT_SYMLINK_NOFOLLOW) !=
            0 &&
        errno == ENOENT) {
      taken = left.take(folder, name, owner);
    }
    if (taken != DownloadSlot::Take::kTaken) continue;
    if (!further) {
      VORERaruz::UtilLog(30, kComponent, "Removed %s: left by a run that has ended",
                         shownPath(DownloadSlot::LockFileName(name)).c_str());
    } else if (OnlyFilesOf(folder, name, owner)) {
      removeDownload(name, "left by a run that has ended");
    }
  }
}
