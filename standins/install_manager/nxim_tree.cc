#include "standins/install_manager/nxim_tree.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/xml/xml_parser.h"
#include "standins/install_manager/nxim_stage.h"

namespace nxim_standin {
namespace {

using velna::ScopedFd;

// The identity of the folder open for reading at `fd`: its inode number,
// its birth time where the file system keeps one, and its inode's
// generation where the file system gives one (FS_IOC_GETVERSION: a number
// the file system draws anew whenever it gives an inode number out again).
std::string IdentityOfOpen(int fd) {
  struct statx info {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_INO) == 0 || !S_ISDIR(info.stx_mode)) {
    return "";
  }
  std::string identity = std::to_string(info.stx_ino);
  if ((info.stx_mask & STATX_BTIME) != 0) {
    char born[48];
    std::snprintf(born, sizeof born, ":%lld.%09u",
                  static_cast<long long>(info.stx_btime.tv_sec), info.stx_btime.tv_nsec);
    identity += born;
  }
  // The file systems that give it write an int; the buffer has room for
  // more.
  long buffer = 0;
  if (::ioctl(fd, FS_IOC_GETVERSION, &buffer) == 0) {
    unsigned int generation = 0;
    std::memcpy(&generation, &buffer, sizeof generation);
    identity += "/g" + std::to_string(generation);
  }
  return identity;
}

// The parts of an identity: the inode number, the birth time and the
// generation ("" where it has none).
struct IdentityParts {
  std::string inode;
  std::string born;
  std::string generation;
};

IdentityParts PartsOf(const std::string& identity) {
  IdentityParts parts;
  const size_t generation = identity.find("/g");
  const std::string head = identity.substr(0, generation);
  if (generation != std::string::npos) parts.generation = identity.substr(generation + 2);
  const size_t colon = head.find(':');
  parts.inode = head.substr(0, colon);
  if (colon != std::string::npos) parts.born = head.substr(colon + 1);
  return parts;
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

bool IsOwnFolderAt(int folder, const std::string& name) {
  struct stat info {};
  return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode) && info.st_uid == ::geteuid();
}

bool ReadOwnFile(int folder, const std::string& name, size_t maxBytes, bool rootToo,
                 std::string& out) {
  ScopedFd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd.valid() || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_nlink != 1 || (info.st_uid != ::geteuid() && !(rootToo && info.st_uid == 0)) ||
      static_cast<size_t>(info.st_size) > maxBytes) {
    return false;
  }
  std::string text(maxBytes + 1, '\0');
  size_t length = 0;
  while (length < text.size()) {
    const ssize_t got = ::read(fd.get(), text.data() + length, text.size() - length);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    length += static_cast<size_t>(got);
  }
  if (length > maxBytes) return false;
  text.resize(length);
  out = std::move(text);
  return true;
}

bool WriteWhole(int folder, const std::string& name, const std::string& text, mode_t mode) {
  const std::string temporary = name + ".new";
  (void)::unlinkat(folder, temporary.c_str(), 0);
  ScopedFd fd(::openat(folder, temporary.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  const bool written =
      ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
      ::fchmod(fd.get(), mode) == 0 && ::fsync(fd.get()) == 0;
  fd.reset();
  return written && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0;
}

std::string TreeIdentity(int tree) {
  ScopedFd fd(::openat(tree, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.valid() ? IdentityOfOpen(fd.get()) : "";
}

std::string TreeIdentityAt(int folder, const std::string& name) {
  if (name.empty()) return "";
  ScopedFd fd(OpenTree(folder, name));
  return fd.valid() ? IdentityOfOpen(fd.get()) : "";
}

bool IsSameTree(const std::string& recorded, const std::string& now) {
  const IdentityParts was = PartsOf(recorded);
  const IdentityParts is = PartsOf(now);
  return !was.inode.empty() && was.inode == is.inode &&
         (was.born.empty() || was.born == is.born) &&
         (was.generation.empty() || was.generation == is.generation);
}

bool IsTree(int tree, const std::string& identity) {
  return IsSameTree(identity, TreeIdentity(tree));
}

bool IsTreeAt(int folder, const std::string& name, const std::string& identity) {
  return IsSameTree(identity, TreeIdentityAt(folder, name));
}

ScopedFd OpenTree(int folder, const std::string& name) {
  return ScopedFd(
      ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool WriteStamp(int tree, const StageStamp& stamp) {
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
  return (::unlinkat(tree, kStageNoteName, 0) == 0 || errno == ENOENT) && ::fsync(tree) == 0;
}

bool ReadStamp(int tree, StageStamp& stamp) {
  // Root's stamps (the installer's elevated copy writes them) are believed
  // by every user; others only by their own user.
  std::string text;
  VORERaruz::XMLParser parser;
  if (!ReadOwnFile(tree, kStampName, 1 << 16, true, text) || !parser.initWithXMLString(text)) {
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

bool ReadStampOf(const Place& place, const std::string& name, StageStamp& stamp) {
  ScopedFd tree(OpenTree(place.fd(), name));
  return tree.valid() && ReadStamp(tree.get(), stamp);
}

bool RemoveStamp(int tree) {
  return (::unlinkat(tree, kStampName, 0) == 0 || errno == ENOENT) &&
         (::unlinkat(tree, kStageLockName, 0) == 0 || errno == ENOENT) && ::fsync(tree) == 0;
}

std::string FolderOfMark(int tree) {
  StageStamp stamp;
  if (ReadStamp(tree, stamp)) return stamp.folder;
  std::string folder;
  return ReadOwnFile(tree, kStageNoteName, 4096, false, folder) ? folder : "";
}

bool IsMarkedFolderAt(int folder, const std::string& name) {
  ScopedFd tree(OpenTree(folder, name));
  struct stat info {};
  return tree.valid() && ::fstat(tree.get(), &info) == 0 && info.st_uid == ::geteuid() &&
         !FolderOfMark(tree.get()).empty();
}

bool NoteFolder(int tree, const std::string& folder) {
  std::string noted;
  if (ReadOwnFile(tree, kStageNoteName, 4096, false, noted)) return true;
  struct stat info {};
  return ::fstat(tree, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         WriteWhole(tree, kStageNoteName, folder) && ::fsync(tree) == 0;
}

bool RemoveTreeOpenAt(int folder, const std::string& name, int tree, const std::string& owner) {
  if (!owner.empty()) (void)NoteFolder(tree, owner);
  // The stamp first: what a stopped removal leaves is never taken as whole.
  if (::unlinkat(tree, kStampName, 0) == 0) {
    if (::fsync(tree) != 0) return false;
  } else if (errno != ENOENT && errno != EISDIR) {
    return false;
  }
  struct stat top {};
  if (::fstat(tree, &top) != 0) return false;
  bool whole = false;
  const std::vector<std::string> names = VORERaruz::EntriesOf(tree, &whole);
  int firstError = whole ? 0 : errno;
  for (const std::string& entry : names) {
    if (entry == kStageNoteName) continue;
    // Read from what the kernel holds: a mount whose file system no longer
    // answers is never asked.
    struct statx info {};
    if (::statx(tree, entry.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC,
                STATX_TYPE, &info) == 0 &&
        S_ISDIR(info.stx_mode) &&
        ((info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ||
         makedev(info.stx_dev_major, info.stx_dev_minor) != top.st_dev)) {
      // A mount point stays, as it would below.
      if (firstError == 0) firstError = EXDEV;
      continue;
    }
    if (!VORERaruz::RemoveTreeAt(tree, entry.c_str()) && firstError == 0) {
      // A mount put at the entry's name meanwhile lies inside the tree.
      firstError = errno == EBUSY ? EXDEV : errno;
    }
  }
  // The note last: what stays of the tree still carries the library's mark.
  if (firstError == 0 && ::unlinkat(tree, kStageNoteName, 0) != 0 && errno != ENOENT) {
    firstError = errno;
  }
  struct stat now {};
  if (firstError == 0) {
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
      firstError = errno == ENOENT ? 0 : errno;
    } else if (now.st_ino != top.st_ino || now.st_dev != top.st_dev) {
      // Moved away meanwhile (emptied): what is at the name now is another's.
      firstError = ENOENT;
    } else if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      firstError = errno;
    }
  }
  errno = firstError;
  return firstError == 0;
}

bool RemoveStampedTree(int folder, const std::string& name, const std::string& owner) {
  ScopedFd tree(OpenTree(folder, name));
  if (tree.valid()) return RemoveTreeOpenAt(folder, name, tree.get(), owner);
  // A folder there that cannot be opened keeps its stamp: removing what can
  // go of it would leave a part that counts as whole.
  if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) return false;
  return VORERaruz::RemoveTreeAt(folder, name.c_str());
}

}  // namespace nxim_standin
