/*
 * Creates, finds and removes the private folder whose two FIFOs join two processes, and refuses
 * one that has the wrong owner or mode. Two peers that may start in either order both call
 * Establish, and whoever publishes first is joined by the other. When one process starts the
 * other, Prepare leaves a one-time key in the folder and OpenPrepared consumes it. New folders go
 * through Publish, which fills a hidden staging folder and renames it into place. Success leaves
 * the folder open in dir_, which OpenFifo and Remove need, and registers it for cleanup on a
 * signal.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "foundation/files/run_folder.h"
#include "foundation/ipc/internal/channel_cleanup_registry.h"
#include "foundation/ipc/internal/pipe_folder.h"
#include "foundation/logging/util_log.h"

namespace CommunicationBridge {
namespace {

const char kComponent[] = "CommBridge";
// The folder name, FolderPath and the sweep's filter share this prefix, so they must change
// together or abandoned folders are no longer recognised.
const char kFolderPrefix[] = "velna-pipe-";
// A key file is a short text; anything larger is not one of ours.
constexpr off_t kMaxKeyFileSize = 256;

std::string InName(const std::string& name) { return name + "_IN"; }
std::string OutName(const std::string& name) { return name + "_OUT"; }
std::string KeyName(const std::string& name) { return name + "_KEY"; }

// The mask 07777 also covers the setuid, setgid and sticky bits, so a mode of 01600 is refused as
// well as 0640.
bool IsOwnersFifo(const struct stat& info, uid_t owner) {
  return S_ISFIFO(info.st_mode) && info.st_uid == owner && (info.st_mode & 07777) == 0600;
}

bool IsOwnersFolder(const struct stat& info, uid_t owner) {
  return S_ISDIR(info.st_mode) && info.st_uid == owner && (info.st_mode & 07777) == 0700;
}

// Makes one FIFO inside `dirFd` with exactly mode 0600 (whatever the umask)
// and gives it to `owner`.
bool MakeFifo(int dirFd, const std::string& fileName, uid_t owner) {
  if (mkfifoat(dirFd, fileName.c_str(), 0600) != 0) return false;
  // The umask can only take bits away at creation: with umask 0200 the FIFO would start as 0400,
  // and IsOwnersFifo would refuse it later.
  if (fchmodat(dirFd, fileName.c_str(), 0600, 0) != 0) return false;
  // A group of -1 leaves the group unchanged.
  if (owner != geteuid() && fchownat(dirFd, fileName.c_str(), owner, static_cast<gid_t>(-1),
                                     AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return true;
}

// Writes the key file inside `dirFd`: a new file of mode 0600 of `owner`.
bool MakeKeyFile(int dirFd, const std::string& fileName, const std::string& key, uid_t owner) {
  // O_EXCL makes this fail if the name exists in any form, so the key never goes into a file
  // somebody else made.
  velna::ScopedFd file(openat(dirFd, fileName.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file || fchmod(file.get(), 0600) != 0) return false;
  if (owner != geteuid() && fchown(file.get(), owner, static_cast<gid_t>(-1)) != 0)
    return false;
  size_t done = 0;
  // A write may be partial or interrupted, so it resumes at `done`. An empty key skips the loop
  // and leaves an empty file, which TakeKeyFile accepts.
  while (done < key.size()) {
    ssize_t put = write(file.get(), key.data() + done, key.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

// Reads and removes the key file inside `dirFd`, which must be a single
// regular file of `owner` with mode 0600.
bool TakeKeyFile(int dirFd, const std::string& fileName, uid_t owner, std::string& key) {
  // The type is known only after the open. Without O_NONBLOCK, a FIFO under this name would block
  // here until a writer came.
  velna::ScopedFd file(
      openat(dirFd, fileName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  // The checks use the open descriptor, so they describe the very file that is read. A link count
  // above 1 would mean that another name keeps the key alive after the unlink below.
  if (!file || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      info.st_uid != owner || (info.st_mode & 07777) != 0600 || info.st_nlink != 1 ||
      info.st_size > kMaxKeyFileSize) {
    return false;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = read(file.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before its stated size: a shortened key is a failure.
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  // The key is good for one start only.
  if (unlinkat(dirFd, fileName.c_str(), 0) != 0) return false;
  // Set only once the file is gone, so a failed call leaves the caller's `key` untouched.
  key = std::move(text);
  return true;
}

// Removes the FIFOs, a key file left in it, the run folder's marker and the
// folder `folderName` of `parentFd`.
void RemoveFolderAt(int parentFd, int dirFd, const std::string& folderName,
                    const std::string& name) {
  // Results are ignored because entries may be missing already, such as a key that was taken. The
  // entries must go before the folder, since AT_REMOVEDIR fails on a folder that is not empty.
  unlinkat(dirFd, InName(name).c_str(), 0);
  unlinkat(dirFd, OutName(name).c_str(), 0);
  unlinkat(dirFd, KeyName(name).c_str(), 0);
  unlinkat(dirFd, VORERaruz::kRunFolderMarker, 0);
  unlinkat(parentFd, folderName.c_str(), AT_REMOVEDIR);
}

// Searching backwards from position 0 can match only at the start. Publish's staging names begin
// with a dot and so do not match.
bool IsChannelFolderName(const std::string& name) { return name.rfind(kFolderPrefix, 0) == 0; }

}  // namespace

// The later initializers read parent_ and name_, because the parameters have been moved from by
// then.
PipeFolder::PipeFolder(std::string parent, std::string name, uid_t owner)
    : parent_(std::move(parent)),
      name_(std::move(name)),
      folderName_(kFolderPrefix + name_),
      path_(FolderPath(parent_, name_)),
      owner_(owner) {}

std::string PipeFolder::FolderPath(const std::string& parent, const std::string& name) {
  return parent + "/" + kFolderPrefix + name;
}

velna::ScopedFd PipeFolder::OpenParent() {
  // Only a sandbox's temporary folder can be missing; /tmp always exists.
  if (mkdir(parent_.c_str(), 0755) != 0 && errno != EEXIST) {
    VORERaruz::UtilLog(50, kComponent, "Creating pipe folder parent %s failed, errno = %i",
                       parent_.c_str(), errno);
    return velna::ScopedFd();
  }
  velna::ScopedFd parent(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) {
    VORERaruz::UtilLog(50, kComponent, "Opening pipe folder parent %s failed, errno = %i",
                       parent_.c_str(), errno);
  }
  return parent;
}

// `*created` is true only when this call published the folder; joining the peer's folder returns
// true with `*created` false.
bool PipeFolder::Establish(bool* created) {
  *created = false;
  velna::ScopedFd parent = OpenParent();
  if (!parent) return false;
  struct stat info {};
  if (fstatat(parent.get(), folderName_.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a missing folder leads to creation; any other error says nothing about what is there.
    if (errno != ENOENT) {
      VORERaruz::UtilLog(50, kComponent, "Checking pipe folder %s failed, errno = %i",
                         path_.c_str(), errno);
      return false;
    }
    // Channels whose two processes both died leave their folders behind.
    (void)VORERaruz::RemoveAbandonedRunFolders(parent_, &IsChannelFolderName, owner_);
    bool exists = false;
    if (!Publish(parent.get(), nullptr, &exists)) return false;
    if (!exists) {
      *created = true;
      VORERaruz::UtilLog(10, kComponent, "Created pipe folder %s", path_.c_str());
      RememberForSignalCleanup();
      return true;
    }
    // The peer published its folder first: use that one.
  }
  VORERaruz::UtilLog(30, kComponent, "Pipe folder already exists.");
  if (!OpenExisting(parent.get())) return false;
  RememberForSignalCleanup();
  return true;
}

bool PipeFolder::Prepare(const std::string& key) {
  velna::ScopedFd parent = OpenParent();
  if (!parent) return false;
  // Channels whose two processes both died leave their folders behind.
  (void)VORERaruz::RemoveAbandonedRunFolders(parent_, &IsChannelFolderName, owner_);
  bool exists = false;
  if (!Publish(parent.get(), &key, &exists)) return false;
  if (exists) {
    // Whatever is there was not made for this start: never adopt it.
    VORERaruz::UtilLog(50, kComponent, "Pipe folder %s already exists, refusing it.",
                       path_.c_str());
    return false;
  }
  VORERaruz::UtilLog(10, kComponent, "Prepared pipe folder %s", path_.c_str());
  RememberForSignalCleanup();
  return true;
}

// Only ENOENT counts as taken, and it also results when the whole folder is gone. Any other error
// reads as not taken.
bool PipeFolder::KeyTaken() const {
  struct stat info {};
  return fstatat(AT_FDCWD, (path_ + "/" + KeyName(name_)).c_str(), &info,
                 AT_SYMLINK_NOFOLLOW) != 0 &&
         errno == ENOENT;
}

bool PipeFolder::OpenPrepared(const std::vector<uid_t>& owners, std::string& key) {
  velna::ScopedFd parent = OpenParent();
  if (!parent) return false;
  velna::ScopedFd dir(openat(parent.get(), folderName_.c_str(),
                             O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  bool accepted = false;
  if (dir && fstat(dir.get(), &info) == 0) {
    // An empty `owners` list accepts nothing.
    for (uid_t owner : owners) accepted = accepted || IsOwnersFolder(info, owner);
  }
  if (!accepted) {
    VORERaruz::UtilLog(50, kComponent,
                       "Pipe folder %s was not prepared by the user who started this process, "
                       "refusing it.",
                       path_.c_str());
    return false;
  }
  // The key must belong to the same user as the folder, not merely to another entry of `owners`.
  // It is consumed here, so a failure further down cannot be retried with the same folder.
  if (!TakeKeyFile(dir.get(), KeyName(name_), info.st_uid, key)) {
    VORERaruz::UtilLog(50, kComponent, "Pipe folder %s holds no key of its owner, refusing it.",
                       path_.c_str());
    return false;
  }
  if (!VORERaruz::MarkRunFolder(dir.get())) {
    VORERaruz::UtilLog(50, kComponent, "Pipe folder %s is being removed, refusing it.",
                       path_.c_str());
    return false;
  }
  // OpenFifo and Remove compare against owner_, so it must become the user who really prepared the
  // folder.
  owner_ = info.st_uid;
  dir_ = std::move(dir);
  RememberForSignalCleanup();
  return true;
}

// Call this after dir_ is set, since the entry holds its descriptor. Dropping the old slot first
// keeps one entry per object.
void PipeFolder::RememberForSignalCleanup() {
  UnregisterChannelFolder(cleanupSlot_);
  cleanupSlot_ =
      RegisterChannelFolder(dir_.get(), path_, {InName(name_), OutName(name_), KeyName(name_)});
}

// The folder stays on disk unless Remove was called; only the signal cleanup entry is dropped,
// while dir_ is still open.
PipeFolder::~PipeFolder() { UnregisterChannelFolder(cleanupSlot_); }

// True with `*exists` set means that the name was already in use: the staging folder is removed
// and dir_ is not set, so callers must check both results.
bool PipeFolder::Publish(int parentFd, const std::string* key, bool* exists) {
  *exists = false;
  std::string staging = parent_ + "/." + folderName_ + ".XXXXXX";
  std::vector<char> buffer(staging.begin(), staging.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) {  // 0700, owned by this process's user
    VORERaruz::UtilLog(50, kComponent, "Creating pipe folder %s failed, errno = %i",
                       path_.c_str(), errno);
    return false;
  }
  // With parent "/tmp" and name "a1", mkdtemp may turn the buffer into
  // "/tmp/.velna-pipe-a1.Ab3dE9"; dropping 4 + 1 characters leaves the name relative to parentFd.
  std::string stagingName = std::string(buffer.data()).substr(parent_.size() + 1);
  velna::ScopedFd dir(
      openat(parentFd, stagingName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Each side marks the folder in use for as long as it keeps it open.
  bool ready = dir && VORERaruz::MarkRunFolder(dir.get()) &&
               MakeFifo(dir.get(), InName(name_), owner_) &&
               MakeFifo(dir.get(), OutName(name_), owner_) &&
               (key == nullptr || MakeKeyFile(dir.get(), KeyName(name_), *key, owner_)) &&
               (owner_ == geteuid() || fchown(dir.get(), owner_, static_cast<gid_t>(-1)) == 0);
  if (ready) {
    // The rename is one atomic step, so a peer sees either no folder or a complete one.
    // RENAME_NOREPLACE lets just one of two racing publishers win; the other gets EEXIST.
    if (renameat2(parentFd, stagingName.c_str(), parentFd, folderName_.c_str(),
                  RENAME_NOREPLACE) == 0) {
      dir_ = std::move(dir);
      return true;
    }
    if (errno == EEXIST) *exists = true;
  }
  // Saved because the removals below may overwrite errno before it is logged.
  int error = errno;
  if (dir) {
    RemoveFolderAt(parentFd, dir.get(), stagingName, name_);
  } else {
    unlinkat(parentFd, stagingName.c_str(), AT_REMOVEDIR);
  }
  if (*exists) return true;
  VORERaruz::UtilLog(50, kComponent, "Creating pipes in folder %s failed, errno = %i",
                     path_.c_str(), error);
  return false;
}

bool PipeFolder::OpenExisting(int parentFd) {
  velna::ScopedFd dir(
      openat(parentFd, folderName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  // Checks the opened folder rather than its name. The FIFOs inside are checked later, by
  // OpenFifo.
  if (!dir || fstat(dir.get(), &info) != 0 || !IsOwnersFolder(info, owner_)) {
    VORERaruz::UtilLog(50, kComponent,
                       "Pipe folder %s is not a private folder of user %u, refusing it.",
                       path_.c_str(), static_cast<unsigned>(owner_));
    return false;
  }
  if (!VORERaruz::MarkRunFolder(dir.get())) {
    VORERaruz::UtilLog(50, kComponent, "Pipe folder %s is being removed, refusing it.",
                       path_.c_str());
    return false;
  }
  dir_ = std::move(dir);
  return true;
}

// `*refused` separates an entry of the wrong kind, owner or mode from an ordinary failure, such as
// ENXIO when a non-blocking writer finds no reader.
int PipeFolder::OpenFifo(const std::string& fileName, int flags, bool* refused) {
  *refused = false;
  struct stat before {};
  if (!dir_) {
    errno = EBADF;
    return -1;
  }
  if (fstatat(dir_.get(), fileName.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  // Checked before opening, because opening something other than a FIFO can have effects of its
  // own.
  if (!IsOwnersFifo(before, owner_)) {
    *refused = true;
    errno = EPERM;
    return -1;
  }
  int fd = openat(dir_.get(), fileName.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat after {};
  // The name may have been given to another file between the check and the open; comparing inode
  // and device shows that both saw the same FIFO.
  if (fstat(fd, &after) != 0 || !IsOwnersFifo(after, owner_) || after.st_ino != before.st_ino ||
      after.st_dev != before.st_dev) {
    close(fd);
    *refused = true;
    // Set after close, which may change errno itself.
    errno = EPERM;
    return -1;
  }
  return fd;
}

void PipeFolder::Remove() {
  // Unregistered before dir_ is closed, so that signal cleanup cannot act on a descriptor number
  // that has since been reused.
  UnregisterChannelFolder(cleanupSlot_);
  cleanupSlot_ = -1;
  if (!dir_) return;
  velna::ScopedFd parent(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat info {};
  // A folder whose owner or mode has changed is left on disk and only closed.
  if (parent && fstat(dir_.get(), &info) == 0 && IsOwnersFolder(info, owner_)) {
    RemoveFolderAt(parent.get(), dir_.get(), folderName_, name_);
  }
  // Makes a second Remove return early and OpenFifo fail with EBADF.
  dir_.reset();
}

}  // namespace CommunicationBridge
