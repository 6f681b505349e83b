#include "standins/install_manager/nxim_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/xml/xml_parser.h"

namespace nxim_standin {
namespace {

using velna::ScopedFd;
using VORERaruz::FileUtils;

std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

bool SyncFolder(const std::string& folder) {
  ScopedFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() && ::fsync(fd.get()) == 0;
}

// A real folder (not a link) of this process's user.
bool IsOwnFolder(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         info.st_uid == ::geteuid();
}

bool SameEntry(const struct stat& one, const struct stat& other) {
  return one.st_ino == other.st_ino && one.st_dev == other.st_dev;
}

// "<kStagePrefix><16 hexadecimal digits>" after `skip` characters of `name`.
bool IsStageName(const std::string& name, size_t skip = 0) {
  const std::string prefix = kStagePrefix;
  if (name.size() != skip + prefix.size() + 16 || name.compare(skip, prefix.size(), prefix) != 0)
    return false;
  return name.find_first_not_of("0123456789abcdef", skip + prefix.size()) == std::string::npos;
}

// Where a swap with three renames puts the live folder while it moves the
// stage at `stage` in.
std::string OldTreePath(const std::string& stage) {
  return StagePath(stage, "old-" + NameOf(stage));
}

// The folder the stage at `path` is for: its stamp's, else its note's, else
// empty.
std::string StageFolder(const std::string& path) {
  StageStamp stamp;
  if (ReadStamp(path, stamp)) return stamp.folder;
  const std::string note = path + "/" + kStageNoteName;
  struct stat info {};
  std::string folder;
  if (::lstat(note.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != ::geteuid() || info.st_size > 4096 ||
      !FileUtils::LoadContentOfFileAtPath(note, folder)) {
    return "";
  }
  return folder;
}

// Writes <tree>/<name> whole: a temporary file, synced, then renamed (the
// folder is synced by the caller).
bool WriteWhole(const std::string& tree, const std::string& name, const std::string& text,
                mode_t mode = 0600) {
  const std::string path = tree + "/" + name;
  const std::string temporary = path + ".new";
  (void)::unlink(temporary.c_str());
  ScopedFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const bool written =
      ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  return written && ::rename(temporary.c_str(), path.c_str()) == 0;
}

const std::pair<const char*, std::string StageStamp::*> kStampFields[] = {
    {"SAPCode", &StageStamp::sapCode},
    {"ProductVersion", &StageStamp::version},
    {"BaseVersion", &StageStamp::baseVersion},
    {"Platform", &StageStamp::platform},
    {"Name", &StageStamp::name},
    {"AppLaunch", &StageStamp::appLaunch},
    {"InstallLang", &StageStamp::language},
    {"Package", &StageStamp::package},
    {"InstallDir", &StageStamp::folder},
    {"Key", &StageStamp::key},
};

}  // namespace

std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string StageKey(const std::vector<std::string>& parts) {
  uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (const std::string& part : parts) {
    for (unsigned char c : part + '\0') {
      hash ^= c;
      hash *= 1099511628211ull;
    }
  }
  char text[17];
  snprintf(text, sizeof text, "%016" PRIx64, hash);
  return text;
}

std::string StagePath(const std::string& folder, const std::string& key) {
  std::string parent = ParentOf(folder);
  return (parent == "/" ? "" : parent) + "/" + kStagePrefix + key;
}

std::string RemovalPath(const std::string& folder) {
  return StagePath(folder, "removing-" + StageKey({folder}));
}

bool OpenStage(const std::string& stage, std::string& error) {
  if (::mkdir(stage.c_str(), 0700) == 0 || (errno == EEXIST && IsOwnFolder(stage))) {
    return true;
  }
  error = errno == EEXIST ? stage + " is not a folder of the installer"
                          : "cannot make " + stage + ": " + std::strerror(errno);
  return false;
}

bool HoldStage(const std::string& stage, const std::string& folder, ScopedFd& hold,
               std::string& error) {
  ScopedFd fd(::open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat held {};
  struct stat now {};
  if (!fd.valid() || ::fstat(fd.get(), &held) != 0 || held.st_uid != ::geteuid()) {
    error = "cannot open " + stage + ": " + std::strerror(errno);
    return false;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    error = stage + " is in use by another run";
    return false;
  }
  // Still the folder at that path: a clean-up may have removed it before
  // the lock was taken.
  if (::lstat(stage.c_str(), &now) != 0 || !SameEntry(held, now)) {
    error = stage + " was removed while it was opened";
    return false;
  }
  StageStamp stamp;
  if (!ReadStamp(stage, stamp) && StageFolder(stage) != folder &&
      (!WriteWhole(stage, kStageNoteName, folder) || !SyncFolder(stage))) {
    error = "cannot write into " + stage + ": " + std::strerror(errno);
    return false;
  }
  hold = std::move(fd);
  return true;
}

int RemoveDeadStages(const std::string& folder) {
  const std::string parent = ParentOf(folder);
  const std::string removal = NameOf(RemovalPath(folder));
  ScopedFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd.valid()) return 0;
  std::vector<std::string> names;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
    while (struct dirent* entry = dir ? ::readdir(dir.get()) : nullptr) {
      const std::string name = entry->d_name;
      // Stages, old trees ("old-" and a stage's name) and this folder's
      // removal folder.
      const std::string old = std::string(kStagePrefix) + "old-";
      if (IsStageName(name) || name == removal ||
          (name.rfind(old, 0) == 0 && IsStageName(name, old.size()))) {
        names.push_back(name);
      }
    }
  }
  // A swap stopped between its renames: its new tree (the stamped stage)
  // and the old one stay for the run that settles its folder.
  std::vector<std::string> halfSwapped;
  for (const std::string& name : names) {
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    if (IsStageName(name) && IsHalfSwapped(path)) {
      halfSwapped.push_back(name);
      halfSwapped.push_back(NameOf(OldTreePath(path)));
    }
  }
  int removed = 0;
  for (const std::string& name : names) {
    if (std::find(halfSwapped.begin(), halfSwapped.end(), name) != halfSwapped.end()) continue;
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    ScopedFd fd(
        ::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    // Held by a live run.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat now {};
    if (::fstatat(parentFd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameEntry(info, now)) {
      continue;
    }
    if (IsStageName(name)) {
      const std::string owner = StageFolder(path);
      if (!owner.empty() && owner != folder) continue;
    }
    if (!RemoveTree(path)) continue;
    ++removed;
    VORERaruz::UtilLog(30, "NXIM", "Removed %s, left by a run that has ended", path.c_str());
  }
  return removed;
}

bool IsHalfSwapped(const std::string& stage) {
  StageStamp stamp;
  struct stat live {};
  return ReadStamp(stage, stamp) && ::lstat(stamp.folder.c_str(), &live) != 0 &&
         errno == ENOENT && IsOwnFolder(OldTreePath(stage));
}

bool ClearStage(const std::string& stage, const std::vector<std::string>& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(stage.c_str()), ::closedir);
  if (!dir) return false;
  std::vector<std::string> doomed;
  while (struct dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kStageNoteName ||
        std::find(keep.begin(), keep.end(), name) != keep.end()) {
      continue;
    }
    doomed.push_back(stage + "/" + name);
  }
  bool ok = true;
  for (const std::string& path : doomed) ok = RemoveTree(path) && ok;
  return ok;
}

bool WriteStamp(const std::string& tree, const StageStamp& stamp) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string text;
  if (!parser.initWithXMLString("<NXIMStage/>") || !parser.getRootNode(root)) return false;
  for (const auto& [name, field] : kStampFields) {
    if (!parser.addChildToNode(name, stamp.*field, root)) return false;
  }
  // Readable by all, as the tree it completes: a run of the installer that
  // is not root asks whether a product's install was left unrecorded.
  if (!parser.getXMLString(text) || !WriteWhole(tree, kStampName, text, 0644)) return false;
  const std::string note = tree + "/" + kStageNoteName;
  return (::unlink(note.c_str()) == 0 || errno == ENOENT) && SyncFolder(tree);
}

bool ReadStamp(const std::string& tree, StageStamp& stamp) {
  const std::string path = tree + "/" + kStampName;
  struct stat info {};
  VORERaruz::XMLParser parser;
  parser.setMaxDocumentSize(1 << 16);
  // Root's stamps (the installer's elevated copy writes them) are believed
  // by every user; others only by their own user.
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      (info.st_uid != ::geteuid() && info.st_uid != 0) || !parser.initWithXMLPath(path)) {
    return false;
  }
  StageStamp read;
  for (const auto& [name, field] : kStampFields) {
    (void)parser.stringValueForXQuery(std::string("/NXIMStage/") + name, read.*field);
  }
  if (read.sapCode.empty() || read.version.empty() || read.folder.empty()) return false;
  stamp = read;
  return true;
}

bool RemoveStamp(const std::string& tree) {
  const std::string path = tree + "/" + kStampName;
  return (::unlink(path.c_str()) == 0 || errno == ENOENT) && SyncFolder(tree);
}

bool SwapIn(const std::string& stage, const std::string& folder, std::string& error) {
  const std::string parent = ParentOf(folder);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) != 0) {
      error = "cannot move " + stage + " to " + folder + ": " + std::strerror(errno);
      return false;
    }
    return SyncFolder(parent);
  }
  if (::renameat2(AT_FDCWD, stage.c_str(), AT_FDCWD, folder.c_str(), RENAME_EXCHANGE) == 0) {
    return SyncFolder(parent);
  }
  if (errno != EINVAL && errno != ENOSYS) {
    error = "cannot swap " + stage + " with " + folder + ": " + std::strerror(errno);
    return false;
  }
  // A file system without an atomic exchange: three renames; a run that
  // stops in between finds the stamped stage beside a missing folder.
  const std::string old = OldTreePath(stage);
  if (::rename(folder.c_str(), old.c_str()) != 0 ||
      ::rename(stage.c_str(), folder.c_str()) != 0 ||
      ::rename(old.c_str(), stage.c_str()) != 0) {
    error = "cannot swap " + stage + " with " + folder + ": " + std::strerror(errno);
    return false;
  }
  return SyncFolder(parent);
}

bool RemoveTree(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return ::unlink(path.c_str()) == 0;
  // The stamp first: what a stopped removal leaves is never taken as whole.
  const std::string stamp = path + "/" + kStampName;
  if (::unlink(stamp.c_str()) == 0) {
    if (!SyncFolder(path)) return false;
  } else if (errno != ENOENT && errno != EISDIR) {
    return false;
  }
  (void)FileUtils::DeleteDirectoryAtPath(path, true, false);
  return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

std::vector<std::string> StagesBeside(const std::string& folder) {
  const std::string parent = ParentOf(folder);
  std::vector<std::string> stages;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(parent.c_str()), ::closedir);
  while (dir) {
    struct dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) break;
    const std::string name = entry->d_name;
    const std::string path = (parent == "/" ? "" : parent) + "/" + name;
    if (IsStageName(name) && IsOwnFolder(path)) stages.push_back(path);
  }
  std::sort(stages.begin(), stages.end());
  return stages;
}

}  // namespace nxim_standin
