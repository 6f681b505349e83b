#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "testing/child_process.h"

// Mounts for tests, made in a private mount namespace so that none of them
// outlives the process that made them or shows outside it. Use them in a
// child procedure (child_process.h): the child enters its own namespace
// first, mounts below the test's temporary folder, and every mount goes with
// the child, also when it crashes.
namespace velna::testing {

// Exit code of a child procedure that cannot make the mounts it needs; the
// test skips with the child's output as the reason.
inline constexpr int kCannotMountExitCode = 77;

// Moves the calling process into a new mount namespace whose mounts
// propagate nowhere. The process must be single-threaded (a child procedure
// is, before it starts threads). False with the reason in `why` when the
// system refuses (no CAP_SYS_ADMIN, a seccomp filter).
bool EnterPrivateMountNamespace(std::string& why);

// A fresh tmpfs (16 MiB) mounted on the existing folder `folder`.
bool MountTmpfs(const std::string& folder, std::string& why);

// EnterPrivateMountNamespace, then MountTmpfs on `folder`: what a mount
// child that needs one volume does first. When either fails, the reason is
// printed (the child's report) and false returned: the child then exits
// with kCannotMountExitCode.
bool EnterNamespaceWithTmpfs(const std::string& folder);

// `from` bind-mounted on `to` (both existing), read-only when asked.
bool BindMount(const std::string& from, const std::string& to, bool readOnly, std::string& why);

// A squashfs image of the folder `source` (mksquashfs), mounted read-only
// on the existing folder `folder` by a squashfuse daemon of this process's
// own (run in the foreground as its child, killed should this process die
// first), in this process's mount namespace (enter a private one first).
// Its daemon can be stopped (SIGSTOP), as a user may stop the daemon of a
// mount of their own: the mount's file system then answers nothing. The
// end always lets the daemon go on (SIGCONT), unmounts, ends the daemon and
// reaps it, whatever the test found.
class StoppableFuseMount {
 public:
  StoppableFuseMount() = default;
  ~StoppableFuseMount();
  StoppableFuseMount(const StoppableFuseMount&) = delete;
  StoppableFuseMount& operator=(const StoppableFuseMount&) = delete;

  // Makes the image `image` of `source` and mounts it on `folder`; false
  // with the reason in `why` (no squashfuse or mksquashfs, no /dev/fuse,
  // the daemon ended, the mount never came).
  bool Mount(const std::string& source, const std::string& image, const std::string& folder,
             std::string& why);
  // Stops the daemon and waits until it is stopped.
  bool Stop(std::string& why);
  // SIGCONT, unmount, end and reap the daemon (once; the end calls it).
  void End();

  pid_t daemon() const { return daemon_; }

 private:
  pid_t daemon_ = -1;
  std::string folder_;
};

// Sets or clears the immutable flag of the inode at `path` (as chattr +i
// does). Needs CAP_LINUX_IMMUTABLE and a file system with inode flags.
bool SetImmutable(const std::string& path, bool immutable, std::string& why);

// Makes `uid` the user of the active session at seat0, as logind shows it
// (/run/systemd/seats/seat0, which sd_seat_get_active reads), on a fresh
// tmpfs over /run/systemd/seats of this namespace. That folder must exist.
bool EmulateActiveSeat(uid_t uid, std::string& why);

// What a mount child reported: the "key=value" lines of its standard output
// (a later line wins), or that it could not mount and why.
struct MountChildResult {
  bool cannotMount = false;
  std::string reason;  // the child's output when it could not mount
  std::map<std::string, std::string> values;
  ChildResult raw;
};

// Runs the child procedure `name` of this test binary (with `options`, at
// most `timeoutMillis`) and collects its report. The child exits with
// kCannotMountExitCode (printing why) when it cannot mount, with 0 when it
// reported.
MountChildResult RunMountChild(const std::string& name, const std::vector<std::string>& args,
                               const ChildOptions& options = {}, int timeoutMillis = 60'000);

}  // namespace velna::testing
