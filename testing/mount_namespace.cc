/*
 * Gives tests their own mounts, inode flags and seat file, and turns what a child process prints
 * into values. A child enters a private mount namespace first and mounts only after that, while
 * the parent runs it through RunMountChild and learns from the exit code whether mounting was
 * possible. The FUSE mount has a life of its own: Mount starts a daemon and waits for it, Stop
 * freezes it, and End takes everything down from whichever state was reached.
 */
#include "testing/mount_namespace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {
namespace {

// Reads errno, so it has to come right after the failed call. It returns false so that callers can
// fail in one statement.
bool Fail(std::string& why, const std::string& what) {
  why = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool EnterPrivateMountNamespace(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) return Fail(why, "unshare(CLONE_NEWNS)");
  // The new namespace starts as a copy whose mounts may still be shared with the old one. Until
  // they are private, all the way down from "/", a mount made here could show outside.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Fail(why, "making the mounts private");
  }
  return true;
}

bool MountTmpfs(const std::string& folder, std::string& why) {
  if (mount("velna-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
            "size=16m,mode=0755") != 0) {
    return Fail(why, "mounting a tmpfs on " + folder);
  }
  return true;
}

bool EnterNamespaceWithTmpfs(const std::string& folder) {
  std::string why;
  if (EnterPrivateMountNamespace(why) && MountTmpfs(folder, why)) return true;
  std::printf("%s\n", why.c_str());
  return false;
}

bool BindMount(const std::string& from, const std::string& to, bool readOnly,
               std::string& why) {
  if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    return Fail(why, "bind-mounting " + from + " on " + to);
  }
  // The kernel ignores MS_RDONLY on the call that makes a bind mount, so read-only takes a second,
  // remounting call.
  if (readOnly &&
      mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Fail(why, "making " + to + " read-only");
  }
  return true;
}

namespace {

// Whether the folder `folder` is the root of a mount now (asking nothing of
// its file system).
bool IsMountRoot(const std::string& folder) {
  struct statx info {};
  return statx(AT_FDCWD, folder.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_TYPE,
               &info) == 0 &&
         (info.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

// The state letter of process `pid` in /proc (' ' when it cannot be read).
char ProcessState(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string fields((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The process name stands in parentheses and may itself hold spaces or ")", so the last ")" is
  // the one that ends it. In "42 (squashfuse) T 1" the state is two characters further on.
  const size_t close = fields.rfind(')');
  return close != std::string::npos && close + 2 < fields.size() ? fields[close + 2] : ' ';
}

// Waits (up to two minutes, looking every 10 ms) until `done` holds.
bool WaitFor(const std::function<bool()>& done) {
  for (int i = 0; i < 12'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for a change during the last sleep.
  return done();
}

}  // namespace

StoppableFuseMount::~StoppableFuseMount() { End(); }

bool StoppableFuseMount::Mount(const std::string& source, const std::string& image,
                               const std::string& folder, std::string& why) {
  const char* mksquashfs = "/usr/bin/mksquashfs";
  const char* squashfuse = "/usr/bin/squashfuse";
  if (access(mksquashfs, X_OK) != 0 || access(squashfuse, X_OK) != 0 ||
      access("/dev/fuse", R_OK | W_OK) != 0) {
    return Fail(why, "no squashfuse, mksquashfs or /dev/fuse here");
  }
  // With -noappend an image left at this path is replaced instead of added to.
  const ChildResult made = RunProgram(
      mksquashfs, {source, image, "-quiet", "-noappend", "-no-progress"}, {}, 120'000);
  if (made.exitCode != 0) {
    why = "mksquashfs failed: " + made.out + made.err;
    return false;
  }
  // Taken before the fork, so the child can tell whether its parent died before the death signal
  // was set up; that signal reports only later deaths.
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0) return Fail(why, "fork");
  if (child == 0) {
    // The daemon ends with this process, however it ends.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    // -f keeps squashfuse in the foreground. Otherwise it would carry on in another process, and
    // `daemon_` would no longer name the one to stop and reap.
    execl(squashfuse, squashfuse, "-f", image.c_str(), folder.c_str(), nullptr);
    _exit(127);
  }
  // Stored before the wait, so End can clean up when the mount does not come.
  daemon_ = child;
  folder_ = folder;
  int status = 0;
  bool ended = false;
  (void)WaitFor([&] {
    // Once the child is reaped, `ended` keeps waitpid from being asked about it again.
    ended = ended || waitpid(child, &status, WNOHANG) == child;
    return ended || IsMountRoot(folder);
  });
  if (ended || !IsMountRoot(folder)) {
    why = "squashfuse did not mount " + folder;
    // The process is already reaped and its number may be reused, so End must not signal it.
    if (ended) daemon_ = -1;
    End();
    return false;
  }
  return true;
}

bool StoppableFuseMount::Stop(std::string& why) {
  // kill returns before the process has really stopped, hence the wait for state T in /proc.
  if (daemon_ <= 0 || kill(daemon_, SIGSTOP) != 0 ||
      !WaitFor([this] { return ProcessState(daemon_) == 'T'; })) {
    return Fail(why, "stopping the squashfuse daemon");
  }
  return true;
}

// The order matters: a stopped daemon would not act on SIGTERM, so it is continued first. Both
// fields are reset on the way, which makes a second call do nothing.
void StoppableFuseMount::End() {
  if (daemon_ > 0) (void)kill(daemon_, SIGCONT);
  if (!folder_.empty()) {
    // Lazily: a process that still waits on the mount lets it go later.
    (void)umount2(folder_.c_str(), MNT_DETACH);
    folder_.clear();
  }
  if (daemon_ > 0) {
    (void)kill(daemon_, SIGTERM);
    int status = 0;
    // A daemon that outlasts the wait is killed, and then waited for without a limit.
    if (!WaitFor([&] { return waitpid(daemon_, &status, WNOHANG) == daemon_; })) {
      (void)kill(daemon_, SIGKILL);
      (void)waitpid(daemon_, &status, 0);
    }
    daemon_ = -1;
  }
}

bool SetImmutable(const std::string& path, bool immutable, std::string& why) {
  // Read-only, because an immutable file cannot be opened for writing even to clear its flag;
  // O_NONBLOCK keeps a FIFO from blocking the open.
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(why, "opening " + path);
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return Fail(why, "reading the flags of " + path);
  // Only this one bit changes; the inode's other flags are written back as read.
  flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  if (ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0)
    return Fail(why, "setting the flags of " + path);
  return true;
}

bool EmulateActiveSeat(uid_t uid, std::string& why) {
  const std::string seats = "/run/systemd/seats";
  if (!MountTmpfs(seats, why)) return false;
  const std::string text = "ACTIVE=c1\nACTIVE_UID=" + std::to_string(uid) + "\n";
  ScopedFd file(
      open((seats + "/seat0").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!file.valid()) return Fail(why, "writing " + seats + "/seat0");
  // A short write counts as a failure too.
  if (write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Fail(why, "writing " + seats + "/seat0");
  }
  return true;
}

MountChildResult RunMountChild(const std::string& name, const std::vector<std::string>& args,
                               const ChildOptions& options, int timeoutMillis) {
  MountChildResult result;
  result.raw = RunChild(name, args, options, timeoutMillis);
  // Other exit codes are not judged here; the caller finds them in `raw`.
  if (result.raw.exitCode == kCannotMountExitCode) {
    result.cannotMount = true;
    result.reason = result.raw.out + result.raw.err;
    return result;
  }
  std::istringstream lines(result.raw.out);
  std::string line;
  while (std::getline(lines, line)) {
    // Splits at the first "=", so "a=b=c" gives "a" the value "b=c". Lines without one are
    // skipped.
    size_t equals = line.find('=');
    if (equals != std::string::npos)
      result.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}

}  // namespace velna::testing
