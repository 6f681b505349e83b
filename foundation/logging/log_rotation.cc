// Size-based rotation of LogTargetDefault: copy, verify, truncate; removal of
// old rotated copies. Everything here runs with the target's locks held.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/folder_walk.h"
#include "foundation/logging/internal/file_copy.h"
#include "foundation/logging/log_target_default.h"
#include "foundation/logging/log_utils.h"
#include "foundation/system/user_file_access.h"

namespace zizi {
namespace {

// setLogLevel looks for a file of this name too, but in the getTempPath folder and by presence
// alone; here it is read from the log's own folder and its content decides.
constexpr char kKeepMarker[] = "tvh.trace";

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when the marker's first nine bytes, as a zero-terminated text, are
// exactly "keeplogs".
bool KeepMarkerSet(const std::string& folder) {
  const std::string marker = folder + "/" + kKeepMarker;
  velna::ScopedFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Nine bytes are read although the word has eight, so that a longer text shows: "keeplogs\n"
  // compares unequal. The tenth byte stays zero and ends the string for strcmp.
  char bytes[10] = {};
  if (::read(fd.get(), bytes, 9) < 0) return false;
  return std::strcmp(bytes, "keeplogs") == 0;
}

bool Digits(const std::string& text, size_t at, size_t count) {
  if (at + count > text.size()) return false;
  for (size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

// A rotated copy of this log: "<base> YYYY-MM-DD HH-MM-SS[-N][.<ext>]".
struct RotatedCopy {
  std::string name;
  std::string date;   // YYYY-MM-DD
  std::string stamp;  // YYYY-MM-DD HH-MM-SS
  int sequence = 0;   // N of a same-second copy, 0 for the first
};

// Cuts base, space and suffix off the name and checks the shape of what remains, not whether the
// date exists. With base NX and extension log, a name ending in "10-00-00-2.log" gives sequence 2.
// `out` is written only on success.
bool ParseRotatedName(const std::string& name, const std::string& base,
                      const std::string& extension, RotatedCopy* out) {
  const std::string suffix = extension.empty() ? "" : "." + extension;
  // 20 is the space plus the 19 characters of the stamp. This check must come first: it keeps
  // name[base.size()] and the subtractions below in range.
  if (name.size() < base.size() + 20 + suffix.size()) return false;
  if (name.compare(0, base.size(), base) != 0 || name[base.size()] != ' ') return false;
  if (name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) return false;
  const std::string middle =
      name.substr(base.size() + 1, name.size() - base.size() - 1 - suffix.size());
  // YYYY-MM-DD HH-MM-SS
  if (middle.size() < 19 || !Digits(middle, 0, 4) || middle[4] != '-' ||
      !Digits(middle, 5, 2) || middle[7] != '-' || !Digits(middle, 8, 2) || middle[10] != ' ' ||
      !Digits(middle, 11, 2) || middle[13] != '-' || !Digits(middle, 14, 2) ||
      middle[16] != '-' || !Digits(middle, 17, 2)) {
    return false;
  }
  int sequence = 0;
  if (middle.size() > 19) {
    // Allows a dash and one to four digits, so stoi can neither throw nor overflow.
    if (middle[19] != '-' || middle.size() == 20 || middle.size() > 24 ||
        !Digits(middle, 20, middle.size() - 20)) {
      return false;
    }
    sequence = std::stoi(middle.substr(20));
    // "-0" is refused because sequence 0 stands for the copy without a number.
    if (sequence == 0) return false;
  }
  out->name = name;
  out->date = middle.substr(0, 10);
  out->stamp = middle.substr(0, 19);
  out->sequence = sequence;
  return true;
}

}  // namespace

// Below the limit it returns true and leaves file and stream alone. Otherwise it copies the log,
// empties it through cleanFile only once the copy is verified, and reopens the stream. A failed
// copy leaves the log at full length, and the stream is reopened all the same.
bool LogTargetDefault::SegmentLogFile() {
  // Rotated copies in a user's folder are that user's, also when root
  // rotates.
  VORERaruz::ScopedUserFileAccess access(filePath_);
  if (!access.usable()) return false;
  const std::string folder = FolderOf(filePath_);
  const bool keep = KeepMarkerSet(folder);

  long long size = 0;
  if (!getFileSize(filePath_, size)) return false;
  if (size < LogSizeLimit(getLogLevel())) return true;

  headerPending_ = true;
  stream_.close();

  std::string rotated = filePath_;
  appendTimeStampToFile(rotated);
  bool copied = false;
  if (!internal::ParentIsLink(rotated)) {
    velna::ScopedFd in(::open(filePath_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (in && ::fstat(in.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      velna::ScopedFd out(internal::CreateUniquelyNamed(rotated));
      if (out) {
        // `done` carries the copied length from round to round. If 100 bytes arrive after a first
        // pass of 10485760, the next fstat reports 10485860 and only those 100 are copied. If the
        // sizes still differ after the rounds, the check below fails and the log is not emptied.
        off_t done = 0;
        bool ok = internal::CopyRange(in.get(), out.get(), done);
        // A writer that could not get the lock may still append; catch up
        // before the live file is emptied.
        for (int round = 0; ok && round < 4; ++round) {
          if (::fstat(in.get(), &st) != 0) ok = false;
          if (!ok || st.st_size == done) break;
          ok = internal::CopyRange(in.get(), out.get(), done);
        }
        struct stat written {};
        ok = ok && ::fstat(out.get(), &written) == 0 && written.st_size == done &&
             ::fstat(in.get(), &st) == 0 && st.st_size == done;
        // The copy must reach storage before the live file, the other holder of these lines, is
        // truncated.
        ok = ok && ::fdatasync(out.get()) == 0;
        // close stands before `&& ok` so that the descriptor is closed even when ok is already
        // false; an error it reports also discards the copy.
        ok = ::close(out.release()) == 0 && ok;
        if (ok) {
          copied = true;
        } else {
          ::unlink(rotated.c_str());
        }
      }
    }
  }
  if (copied) cleanFile();

  const bool result = SetStreamHandle(stream_);
  // The marker stops only the removal, not the rotation.
  if (!keep) removeLogFilesExceptLastN(2);
  return result;
}

bool LogTargetDefault::cleanFile() {
  stream_.close();
  if (internal::ParentIsLink(filePath_)) return false;
  struct stat st {};
  // A link at the path is removed itself and its target left alone; otherwise O_NOFOLLOW would
  // make the open below fail.
  if (::lstat(filePath_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
      ::unlink(filePath_.c_str()) != 0) {
    return false;
  }
  // Truncating keeps the inode, and with it the key of the shared lock.
  velna::ScopedFd fd(::open(filePath_.c_str(),
                            O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    stream_.markFailed();
    return false;
  }
  if (::ftruncate(fd.get(), 0) != 0) {
    stream_.markFailed();
    return false;
  }
  return true;
}

void LogTargetDefault::removeLogFilesExceptLastN(int days) {
  if (days <= 0 || filePath_.empty()) return;
  const std::string folder = FolderOf(filePath_);
  std::string fileName;
  if (!getFilePathBaseName(filePath_, fileName)) return;
  std::string extension;
  const bool hasExtension = getLastComponentExtension(fileName, extension);
  std::string base = fileName;
  if (hasExtension) removeFileExtension(base);

  std::string oldestKept;
  // With days 2 the offset is -1, so yesterday is the oldest day kept.
  if (!getOffSetDate(oldestKept, -(days - 1))) return;

  if (internal::ParentIsLink(filePath_)) return;
  // Entries are checked and unlinked relative to this descriptor, so the work stays in the same
  // folder even if its path changes meanwhile.
  velna::ScopedFd dirFd(
      ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd) return;
  std::vector<RotatedCopy> copies;
  for (const std::string& name : VORERaruz::EntriesOf(dirFd.get())) {
    RotatedCopy copy;
    if (!ParseRotatedName(name, base, hasExtension ? extension : "", &copy)) continue;
    struct stat st {};
    if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      continue;
    }
    copies.push_back(std::move(copy));
  }

  // Date pass: copies dated before the oldest day kept. Failures are ignored.
  std::vector<RotatedCopy> kept;
  for (RotatedCopy& copy : copies) {
    // YYYY-MM-DD sorts as text in date order.
    if (copy.date < oldestKept) {
      ::unlinkat(dirFd.get(), copy.name.c_str(), 0);
    } else {
      kept.push_back(std::move(copy));
    }
  }
  // Count pass: of the rest, only the `days` newest copies stay.
  std::sort(kept.begin(), kept.end(), [](const RotatedCopy& a, const RotatedCopy& b) {
    // Sequences are compared as numbers, since as text "-10" would come before "-2".
    return a.stamp != b.stamp ? a.stamp < b.stamp : a.sequence < b.sequence;
  });
  if (kept.size() > static_cast<size_t>(days)) {
    // `kept` is oldest first here. With 4 copies and days 2, indexes 0 and 1 are removed.
    for (size_t i = 0; i + days < kept.size(); ++i) {
      ::unlinkat(dirFd.get(), kept[i].name.c_str(), 0);
    }
  }
}

}  // namespace zizi
