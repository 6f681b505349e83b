/*
 * Extracts ZIP entries below a destination folder. PlanEntry first turns a directory entry into a
 * kind, a component list and an output path, and the other steps work from that plan. ParentMaker
 * creates the folders a plan needs, and an EntryWriter later opens the parent folder and creates
 * or opens the last component relative to that descriptor. File data flows from minizip through
 * the writer's borrowed buffer to the output descriptor, with the callback sink asked before the
 * file is created and after each chunk. AppleDouble companions are read whole into memory and
 * become extended attributes of the file they describe.
 */
#include "package_manager/extract/internal/entry_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "foundation/logging/util_log.h"
#include "package_manager/extract/internal/apple_double.h"

namespace velna::PackageDownloadManager::zip_internal {
namespace {

constexpr const char* kComponent = "UnzipHandler";
constexpr int kDebug = 10;
constexpr int kWarn = 40;
constexpr int kError = 50;
// The wait falls between attempts, not after the last, so 20 attempts sleep at most 19 times:
// about 1.9 seconds before an entry is given up.
constexpr int kOpenAttempts = 20;
constexpr auto kRetryDelay = std::chrono::milliseconds(100);
constexpr std::string_view kMacPrefix = "__MACOSX/";

// Jumps straight to the header by its recorded offset instead of searching by name, so two entries
// of one name stay distinct. The read-ahead is dropped first, so the header bytes come from the
// file and not from an earlier read. `index` must be below the entry count.
bool PositionOn(UnzHandle& handle, const CentralDirectory& directory, size_t index) {
  handle.invalidateReadAhead();
  unz64_file_pos position{directory.entries[index].positionInCentralDir, index};
  return unzGoToFilePos64(handle.get(), &position) == UNZ_OK;
}

// A write may take fewer bytes than asked, so the loop moves on by what was taken and offers the
// rest. Callers print errno after a false.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno; this gives the caller's message a reason and ends a loop
      // that would otherwise make no progress.
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// What a refused attribute says of the companion's later ones.
enum class Refusal {
  kThisOne,            // its own value or name is too large or not valid
  kThisLargeOrLarger,  // no room left for it: none for any that needs as much
  kEveryOne,           // the file or its file system takes no more attributes
};

// Sorts a failed fsetxattr by how far the failure reaches. Unknown errors land in the widest
// class, which costs the remaining attributes but avoids up to thousands of calls bound to fail
// the same way.
Refusal RefusalOf(int error) {
  switch (error) {
    case E2BIG:   // a value over the kernel's 64 KiB
    case ERANGE:  // a name over 255 bytes
    case EINVAL:
      return Refusal::kThisOne;
    case ENOSPC:
      return Refusal::kThisLargeOrLarger;
    default:  // EROFS, EACCES, EPERM, EDQUOT, EIO, and any other
      return Refusal::kEveryOne;
  }
}

}  // namespace

ZLibCallbackAction DefaultUnzipCallback(ZLibCBData*) { return kZLibContinue; }

ScopedFd OpenDestination(const std::string& destination) {
  return ScopedFd(::open(destination.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

bool RoomFor(int destinationFd, const std::string& destination, uint64_t bytes) {
  struct statvfs info {};
  // f_bavail counts blocks open to unprivileged users, in units of f_frsize: 1,000 blocks of 4,096
  // bytes give 4,096,000. When the query fails the limit becomes UINT64_MAX, so extraction goes
  // ahead and a full disk shows up as a write error instead.
  const uint64_t free = ::fstatvfs(destinationFd, &info) == 0
                            ? static_cast<uint64_t>(info.f_bavail) * info.f_frsize
                            : UINT64_MAX;
  if (bytes <= free) return true;
  VORERaruz::UtilLog(kError, kComponent,
                     "Not enough free space in %s: %llu bytes declared, %llu available",
                     destination.c_str(), static_cast<unsigned long long>(bytes),
                     static_cast<unsigned long long>(free));
  return false;
}

uint32_t EntryMode(const CentralEntry& entry) {
  return static_cast<uint32_t>(entry.externalAttributes >> 16);
}

// Classifies the entry by its name first and its mode second, then splits the path it will write.
// The plan is reset at the start, but after a refusal it may be partly filled, so use it just when
// kNone is returned.
NameProblem PlanEntry(const CentralEntry& entry, const std::string& destination, bool flatten,
                      EntryPlan* plan) {
  *plan = EntryPlan{};
  if (entry.hasNul) return NameProblem::kNul;
  plan->name = entry.name;
  std::replace(plan->name.begin(), plan->name.end(), '\\', '/');
  const std::string& name = plan->name;
  const bool folder = !name.empty() && name.back() == '/';
  // A view into either plan->name or companionTarget. companionTarget is declared out here, not in
  // the branch that fills it, because the view is still read after that branch ends.
  std::string_view pathName = name;
  std::string companionTarget;
  if (name.compare(0, kMacPrefix.size(), kMacPrefix) == 0) {
    std::string_view rest = std::string_view(name).substr(kMacPrefix.size());
    const size_t slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    // A companion needs at least one character after "._"; with "._" alone there would be no file
    // name left to attach attributes to.
    if (folder || last.size() < 3 || last.substr(0, 2) != "._") {
      plan->kind = EntryKind::kMacMetadata;
      return NameProblem::kNone;
    }
    plan->kind = EntryKind::kAppleDouble;
    // The companion's file: the same folders, the name without "._".
    companionTarget.assign(slash == std::string_view::npos ? std::string_view()
                                                           : rest.substr(0, slash + 1));
    // For "__MACOSX/a/._b.txt", rest is "a/._b.txt" and last is "._b.txt", so the target becomes
    // "a/" plus "b.txt".
    companionTarget.append(last.substr(2));
    pathName = companionTarget;
  } else if (folder) {
    // The trailing slash is tested before the mode, so a name ending in "/" is planned as a folder
    // even if its mode bits say link.
    plan->kind = EntryKind::kFolder;
  } else if (IsLinkMode(EntryMode(entry))) {
    plan->kind = EntryKind::kLink;
  }
  // Keeps what follows the last slash: "a/b/c.txt" becomes "c.txt", while the folder "a/b/"
  // becomes an empty path. A companion is flattened from its target name, so it still meets its
  // file.
  if (flatten) {
    const size_t slash = pathName.rfind('/');
    if (slash != std::string_view::npos) pathName = pathName.substr(slash + 1);
  }
  std::string base = destination;
  if (base.empty() || base.back() != '/') base += '/';
  NameProblem problem = SplitEntryName(pathName, base.size(), &plan->components);
  if (problem == NameProblem::kEmpty && plan->kind == EntryKind::kFolder) {
    // The destination itself ("./" or, flattened, any folder).
    plan->outputPath = base;
    return NameProblem::kNone;
  }
  if (problem != NameProblem::kNone) return problem;
  plan->outputPath = base + JoinComponents(plan->components, plan->components.size());
  return NameProblem::kNone;
}

bool PlanEntryOrLog(const CentralDirectory& directory, size_t index,
                    const std::string& destination, bool flatten, EntryPlan* plan) {
  const NameProblem problem = PlanEntry(directory.entries[index], destination, flatten, plan);
  if (problem == NameProblem::kNone) return true;
  // The precision prints at most 512 bytes of the name, so a very long one cannot flood the log.
  VORERaruz::UtilLog(kError, kComponent, "Entry %zu refused (%s): %.*s", index,
                     NameProblemText(problem), 512, directory.entries[index].name.c_str());
  return false;
}

// Walks from the last entry to the first and collects the paths seen; an insert that finds its
// path already there means a later entry writes it. Files with paths x, y, x give true, false,
// false.
std::vector<bool> ReplacedEntries(const std::vector<EntryPlan>& plans) {
  std::vector<bool> replaced(plans.size(), false);
  std::set<std::string> later;
  for (size_t i = plans.size(); i-- > 0;) {
    const EntryPlan& plan = plans[i];
    // Companions add attributes to their file and folders hold files: only
    // files and links write a path.
    if (plan.kind != EntryKind::kFile && plan.kind != EntryKind::kLink) continue;
    replaced[i] = !later.insert(plan.outputPath).second;
  }
  return replaced;
}

// Entries that a later one replaces are counted too, so the sum can exceed what ends up on disk.
uint64_t DeclaredOutputBytes(const CentralDirectory& directory,
                             const std::vector<EntryPlan>& plans) {
  uint64_t declared = 0;
  for (size_t i = 0; i < plans.size() && i < directory.entries.size(); ++i) {
    if (plans[i].kind == EntryKind::kFolder || plans[i].kind == EntryKind::kMacMetadata)
      continue;
    const uint64_t size = directory.entries[i].uncompressedSize;
    // Compares against the remaining headroom before adding, since the sum itself could wrap round
    // to a small number and pass the space check.
    declared = size > UINT64_MAX - declared ? UINT64_MAX : declared + size;
  }
  return declared;
}

bool ParentMaker::make(int destinationFd, const EntryPlan& plan, bool whole) {
  // Without `whole` the plan must have at least one component: size() - 1 on an empty list would
  // wrap. A count of 0 means the parent is the destination itself.
  const size_t count = whole ? plan.components.size() : plan.components.size() - 1;
  if (count == 0) return true;
  const std::string key = JoinComponents(plan.components, count);
  if (made_.count(key)) return true;
  if (!MakeDirsBeneath(destinationFd, plan.components, count)) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to CreateFilePath: %s. %s",
                       plan.outputPath.c_str(), strerror(errno));
    return false;
  }
  // Records each prefix as well as the full path: after a/b/c, a later entry that needs just a or
  // a/b returns without touching the file system.
  for (size_t i = 1; i <= count; ++i) made_.insert(JoinComponents(plan.components, i));
  return true;
}

// Consecutive entries in one folder reuse a single descriptor. The writer keeps ownership: callers
// must not close the result, and a call for another folder replaces it. A failed open leaves the
// cache empty, so the next call tries again. The plan needs at least one component.
int EntryWriter::parentFd(const EntryPlan& plan) {
  const std::string parent = JoinComponents(plan.components, plan.components.size() - 1);
  if (!cachedParentFd_ || parent != cachedParent_) {
    cachedParentFd_ = OpenDirBeneath(destinationFd_, parent);
    cachedParent_ = parent;
  }
  if (!cachedParentFd_) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to CreateFilePath: %s. %s",
                       plan.outputPath.c_str(), strerror(errno));
    return -1;
  }
  return cachedParentFd_.get();
}

// Runs in a fixed order: ask the callback, find the entry, create the file, copy, verify, set the
// mode, close. Failures before the file exists return directly; later ones go through `fail`,
// which removes the output.
bool EntryWriter::writeFile(UnzHandle& handle, const CentralDirectory& directory, size_t index,
                            const EntryPlan& plan, uint32_t mode, CallbackSink& sink) {
  const CentralEntry& entry = directory.entries[index];
  ZLibCBData data;
  data.userData = userData_;
  data.entryName = plan.name.c_str();
  data.outputPath = plan.outputPath.c_str();
  data.action = kZLibEntryBegins;
  switch (sink.call(&data)) {
    case kZLibContinue:
      break;
    // Nothing has been opened yet, so a skip leaves no file behind, and no finish callback follows
    // it.
    case kZLibSkip:
      return true;
    default:
      return false;
  }
  // Bit 0 of the ZIP general purpose flag marks an encrypted entry.
  if (entry.flag & 1) {
    VORERaruz::UtilLog(kError, kComponent, "Encrypted entries are not supported: %s",
                       plan.name.c_str());
    return false;
  }
  if (!PositionOn(handle, directory, index)) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to find entry in the archive: %s",
                       plan.name.c_str());
    return false;
  }
  const int dirFd = parentFd(plan);
  if (dirFd < 0) return false;
  const std::string& leaf = plan.components.back();
  ScopedFd out;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    out = CreateFileIn(dirFd, leaf);
    if (out) break;
    const int error = errno;
    VORERaruz::UtilLog(kDebug, kComponent, "Failed to open file : %s with code %s",
                       plan.outputPath.c_str(), strerror(error));
    // A lasting error ends the loop at once; transient ones are retried until the last attempt.
    if (!IsTransientError(error) || attempt == kOpenAttempts) {
      VORERaruz::UtilLog(kWarn, kComponent,
                         "Cannot open file '%s' after all retries for writing: %s",
                         plan.outputPath.c_str(), strerror(error));
      return false;
    }
    std::this_thread::sleep_for(kRetryDelay);
  }
  // Each format must hold two %s, the path and the detail; messages without a detail end in %s and
  // pass "". The descriptor is closed before the name is unlinked through the parent folder.
  auto fail = [&](const char* format, const char* detail) {
    VORERaruz::UtilLog(kError, kComponent, format, plan.outputPath.c_str(), detail);
    out.reset();
    ::unlinkat(dirFd, leaf.c_str(), 0);
    return false;
  };
  if (unzOpenCurrentFilePassword(handle.get(), nullptr) != UNZ_OK) {
    return fail("Failed to unzOpenCurrentFilePassword: %s%s", "");
  }
  uint64_t written = 0;
  bool clean = false;
  while (true) {
    const int n = unzReadCurrentFile(handle.get(), buffer_, static_cast<unsigned>(bufferSize_));
    if (n == 0) {
      clean = true;
      break;
    }
    // A negative count is a read or inflate error. `clean` stays false, so the entry is still
    // closed below and then refused.
    if (n < 0) break;
    if (!WriteAll(out.get(), buffer_, static_cast<size_t>(n))) {
      unzCloseCurrentFile(handle.get());
      return fail("Failed to write %s: %s", strerror(errno));
    }
    written += static_cast<uint64_t>(n);
    data.action = kZLibDataWritten;
    data.byteCount = static_cast<uint64_t>(n);
    // Once data flows, an answer other than continue stops the entry, kZLibSkip included, and the
    // partial file is removed.
    if (sink.call(&data) != kZLibContinue) {
      unzCloseCurrentFile(handle.get());
      return fail("Extraction of %s stopped by the callback%s", "");
    }
  }
  // minizip compares the CRC when the entry is closed, and just if all its data was read, so a
  // good result here counts only together with `clean`.
  const int closed = unzCloseCurrentFile(handle.get());
  if (!clean) return fail("Failed to read the data of %s%s", "");
  if (closed == UNZ_CRCERROR) return fail("CRC error in %s%s", "");
  if (closed != UNZ_OK) return fail("Failed to read the data of %s%s", "");
  if (written != entry.uncompressedSize) {
    return fail("Data of %s does not match its declared size%s", "");
  }
  // A mode of 0 means none was recorded, and the file keeps the permissions it was created with.
  // Otherwise 0777 is applied as 0775 and 04755 as 0755.
  if (mode != 0 && ::fchmod(out.get(), MaskedPermissions(mode)) != 0) {
    return fail("Failed to set the mode of %s: %s", strerror(errno));
  }
  // Closed by hand because some file systems report a failed write only here. release() gives up
  // ownership first, so neither `fail` nor the destructor closes the number a second time.
  if (::close(out.release()) != 0) return fail("Failed to write %s: %s", strerror(errno));
  data.action = kZLibEntryFinished;
  data.byteCount = 0;
  // The file is complete by now, so the answer is ignored.
  sink.call(&data);
  return true;
}

bool EntryWriter::ReadEntry(UnzHandle& handle, const CentralDirectory& directory, size_t index,
                            uint64_t cap, std::string* out) {
  const CentralEntry& entry = directory.entries[index];
  out->clear();
  // The cap is checked before the resize below, so a huge declared size cannot drive the
  // allocation.
  if (entry.uncompressedSize > cap || (entry.flag & 1)) return false;
  if (!PositionOn(handle, directory, index)) return false;
  if (unzOpenCurrentFilePassword(handle.get(), nullptr) != UNZ_OK) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to unzOpenCurrentFilePassword: %s",
                       entry.name.c_str());
    return false;
  }
  out->resize(static_cast<size_t>(entry.uncompressedSize));
  size_t done = 0;
  bool clean = false;
  while (true) {
    // Once the buffer is full, one more byte is asked for. Zero confirms the end and lets minizip
    // check the CRC; a byte means the data is longer than declared, and the loop ends with `clean`
    // false. An entry declared as 0 bytes goes straight to this probe.
    char probe;
    char* target = done < out->size() ? out->data() + done : &probe;
    const unsigned room =
        done < out->size() ? static_cast<unsigned>(std::min<size_t>(out->size() - done, 65535))
                           : 1;
    const int n = unzReadCurrentFile(handle.get(), target, room);
    if (n == 0) {
      clean = true;
      break;
    }
    if (n < 0 || done >= out->size()) break;
    done += static_cast<size_t>(n);
  }
  const int closed = unzCloseCurrentFile(handle.get());
  if (!clean || closed != UNZ_OK || done != out->size()) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to read the data of %s", entry.name.c_str());
    out->clear();
    return false;
  }
  return true;
}

bool EntryWriter::applyAppleDouble(UnzHandle& handle, const CentralDirectory& directory,
                                   size_t index, const EntryPlan& plan) {
  const CentralEntry& entry = directory.entries[index];
  // An oversized companion costs the file its attributes but does not fail the extraction.
  if (entry.uncompressedSize > kMaxAppleDouble) {
    VORERaruz::UtilLog(kWarn, kComponent, "AppleDouble companion %s is too large; skipped",
                       plan.name.c_str());
    return true;
  }
  std::string content;
  if (!ReadEntry(handle, directory, index, kMaxAppleDouble, &content)) return false;
  ExtendedAttributes attributes;
  if (!ParseAppleDouble(content, &attributes)) {
    VORERaruz::UtilLog(kError, kComponent, "Damaged AppleDouble companion: %s",
                       plan.name.c_str());
    return false;
  }
  const int dirFd = parentFd(plan);
  if (dirFd < 0) return false;
  const char* leaf = plan.components.back().c_str();
  // O_NOFOLLOW refuses a link as the last component, so attributes do not land on what it points
  // to. O_NONBLOCK keeps the open from hanging on a FIFO.
  ScopedFd target(::openat(dirFd, leaf, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!target && errno == ENOENT) {
    // O_EXCL makes this fail if something has taken the name since the first open.
    target.reset(
        ::openat(dirFd, leaf, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  }
  if (!target) {
    VORERaruz::UtilLog(kError, kComponent, "Failed to open %s for its attributes: %s",
                       plan.outputPath.c_str(), strerror(errno));
    return false;
  }
  // The refusals are told in one line: a companion may hold 65,535
  // attributes, and a file system refuses all of them past its room.
  size_t skipped = 0;
  std::string firstRefused;
  int firstError = 0;
  // Attributes that need at least this room (name and value) are refused
  // for it: the room left for the file's attributes only shrinks.
  size_t noRoomFor = SIZE_MAX;
  bool stopped = false;
  for (const auto& [name, value] : attributes) {
    const size_t room = name.size() + value.size();
    // If 100 bytes were refused for lack of room, a later attribute of 150 is counted without a
    // call, while one of 40 is still tried.
    if (stopped || room >= noRoomFor) {
      ++skipped;
      continue;
    }
    if (::fsetxattr(target.get(), name.c_str(), value.data(), value.size(), 0) == 0) continue;
    const int error = errno;
    if (error == ENOTSUP) {
      VORERaruz::UtilLog(
          kWarn, kComponent,
          "Extended attributes are not supported for %s; AppleDouble data skipped",
          plan.outputPath.c_str());
      return true;
    }
    // Attributes are skipped untried only after a refusal, so a count of 0 here marks the first
    // one, the one the summary names.
    if (skipped++ == 0) {
      firstRefused = name;
      firstError = error;
    }
    switch (RefusalOf(error)) {
      case Refusal::kThisOne:
        break;
      case Refusal::kThisLargeOrLarger:
        noRoomFor = std::min(noRoomFor, room);
        break;
      case Refusal::kEveryOne:
        stopped = true;
        break;
    }
  }
  if (skipped > 0) {
    VORERaruz::UtilLog(kWarn, kComponent,
                       "Extended attributes of %s: %zu of %zu skipped, the first %s: %s",
                       plan.outputPath.c_str(), skipped, attributes.size(),
                       firstRefused.c_str(), strerror(firstError));
  }
  return true;
}

}  // namespace velna::PackageDownloadManager::zip_internal
