/*
 * Finds out from the kernel and /proc which process last operated on a semaphore, and whether a
 * given process runs the same executable as this one. LastHolder gets a pid from semctl, then
 * reads that process's status text for its state and effective user. RunsThisProgram compares the
 * two executables by file identity first and falls back to their bytes, read in chunks through
 * ReadAt and SameBytes. Failures are not reported apart: the holder is then returned without being
 * marked alive, and the comparison gives false.
 */
#include <fcntl.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/ipc/internal/set_holder.h"

namespace VORERaruz::lockkey {
namespace {

// Reads up to `size` bytes at `offset`; the count read, -1 on error.
ssize_t ReadAt(int fd, char* buffer, size_t size, off_t offset) {
  size_t done = 0;
  while (done < size) {
    // A single pread may return fewer bytes than asked for, so the loop goes on from `done` until
    // the buffer is full or the file ends.
    const ssize_t got = pread(fd, buffer + done, size - done, offset + done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// True when the two open regular files hold the same bytes.
bool SameBytes(int first, int second, off_t size) {
  constexpr size_t kChunk = 1 << 16;
  std::vector<char> one(kChunk);
  std::vector<char> two(kChunk);
  for (off_t offset = 0; offset < size; offset += kChunk) {
    const ssize_t a = ReadAt(first, one.data(), kChunk, offset);
    const ssize_t b = ReadAt(second, two.data(), kChunk, offset);
    // The order matters: memcmp runs only once both counts are known to be equal and not negative,
    // so it looks at bytes that both reads filled in.
    if (a < 0 || a != b || std::memcmp(one.data(), two.data(), static_cast<size_t>(a)) != 0) {
      return false;
    }
    if (a == 0) break;
  }
  return true;
}

}  // namespace

Holder LastHolder(int id, int index) {
  Holder holder;
  // GETPID names the last process that operated on the semaphore, which need not hold it now. It
  // is 0 before the first operation and -1 on error; both return here.
  holder.pid = semctl(id, index, GETPID);
  if (holder.pid <= 0) return holder;
  velna::ScopedFd fd(
      open(("/proc/" + std::to_string(holder.pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return holder;
  char buffer[4096];
  const ssize_t got = read(fd.get(), buffer, sizeof buffer - 1);
  if (got <= 0) return holder;
  buffer[got] = '\0';
  const std::string status(buffer);
  // The leading newline ties the match to the start of a line, so the same text inside the process
  // name is not taken for the field.
  const size_t state = status.find("\nState:");
  const size_t uids = status.find("\nUid:");
  if (state == std::string::npos || uids == std::string::npos) return holder;
  // A zombie has given back what it held (its undo ran when it exited).
  const size_t letter = status.find_first_not_of(" \t", state + 7);
  if (letter == std::string::npos || status[letter] == 'Z' || status[letter] == 'X') {
    return holder;
  }
  unsigned long real = 0;
  unsigned long effective = 0;
  // The line lists the real user first and the effective one second: "Uid:\t1000\t0" gives real
  // 1000 and effective 0, and 0 is what is kept.
  if (sscanf(status.c_str() + uids + 5, "%lu %lu", &real, &effective) != 2) return holder;
  holder.alive = true;
  holder.uid = static_cast<uid_t>(effective);
  return holder;
}

bool RunsThisProgram(pid_t pid) {
  if (pid == getpid()) return true;
  velna::ScopedFd theirs(
      open(("/proc/" + std::to_string(pid) + "/exe").c_str(), O_RDONLY | O_CLOEXEC));
  velna::ScopedFd ours(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  struct stat their {};
  struct stat own {};
  if (!theirs || !ours || fstat(theirs.get(), &their) != 0 || fstat(ours.get(), &own) != 0) {
    return false;
  }
  if (their.st_dev == own.st_dev && their.st_ino == own.st_ino) return true;
  // A copy of the program in another file counts as the same program. Comparing the sizes first
  // spares reading files that cannot match.
  return S_ISREG(their.st_mode) && S_ISREG(own.st_mode) && their.st_size == own.st_size &&
         SameBytes(theirs.get(), ours.get(), own.st_size);
}

}  // namespace VORERaruz::lockkey
