#include "testing/mount_namespace.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {
namespace {

bool Fail(std::string& why, const std::string& what) {
  why = what + ": " + std::strerror(errno);
  return false;
}

}  // namespace

bool EnterPrivateMountNamespace(std::string& why) {
  if (unshare(CLONE_NEWNS) != 0) return Fail(why, "unshare(CLONE_NEWNS)");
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
  if (readOnly &&
      mount(nullptr, to.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    return Fail(why, "making " + to + " read-only");
  }
  return true;
}

bool SetImmutable(const std::string& path, bool immutable, std::string& why) {
  ScopedFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return Fail(why, "opening " + path);
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return Fail(why, "reading the flags of " + path);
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
  if (write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return Fail(why, "writing " + seats + "/seat0");
  }
  return true;
}

MountChildResult RunMountChild(const std::string& name, const std::vector<std::string>& args,
                               const ChildOptions& options, int timeoutMillis) {
  MountChildResult result;
  result.raw = RunChild(name, args, options, timeoutMillis);
  if (result.raw.exitCode == kCannotMountExitCode) {
    result.cannotMount = true;
    result.reason = result.raw.out + result.raw.err;
    return result;
  }
  std::istringstream lines(result.raw.out);
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find('=');
    if (equals != std::string::npos)
      result.values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return result;
}

}  // namespace velna::testing
