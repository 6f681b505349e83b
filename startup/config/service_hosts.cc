/*
 * Builds the table of service host names by starting from built-in values and laying a small "key
 * = host" text file over them. The path goes through a chain of checks on the opened file, then
 * the content is split into lines, each line is trimmed, split at its equals sign, checked for
 * host syntax and stored. A file that fails a check changes nothing, and a bad line costs only
 * itself, so the caller gets a usable table in either case. The host check must come before the
 * store step, because storing does not look at the host text again.
 */
#include "startup/config/service_hosts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <sstream>

#include "foundation/base/scoped_fd.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/sandbox_root.h"

namespace velna::config {
namespace {

constexpr const char* kComponent = "ServiceHosts";
constexpr const char* kFilePath = "/etc/velna/service-hosts.conf";
// The file is a few lines; anything larger is not ours.
constexpr size_t kMaxFileSize = 64 * 1024;

// Works on both ends only, so blanks inside the text stay: "  ab " has its first kept character at
// 2 and its last at 3, giving two characters. The carriage return counts as a blank so that files
// with CRLF line ends work.
std::string Trim(const std::string& text) {
  const char* blanks = " \t\r";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// Accepts plain ASCII letters, digits, dots and hyphens. The empty check must stay first, since
// front() and back() need at least one character.
bool IsValidHostName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  if (name.front() == '.' || name.back() == '.' || name.front() == '-') return false;
  char previous = 0;
  for (const char c : name) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '.' && c != '-') return false;
    // Two dots in a row would leave an empty label, as in "a..b".
    if (c == '.' && previous == '.') return false;
    previous = c;
  }
  return true;
}

// Reads the whole file when it may be trusted; false (logged) otherwise.
bool ReadTrustedFile(const std::string& path, std::string& out) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging when the path names a FIFO without a writer.
  velna::ScopedFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // A file that does not exist is the normal case and stays silent; other open errors are
    // logged.
    if (errno != ENOENT) {
      VORERaruz::UtilLog(40, kComponent, "Cannot open %s (errno %d); using built-in hosts",
                         path.c_str(), errno);
    }
    return false;
  }
  struct stat info {};
  // The checks use the open descriptor, not the path, so they describe the same file that is read
  // below even if the path is replaced meanwhile.
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    VORERaruz::UtilLog(40, kComponent, "%s is not a regular file; using built-in hosts",
                       path.c_str());
    return false;
  }
  // One write bit for group or others is enough to refuse the file: mode 0644 passes, 0622 does
  // not. The owner must be root or the effective user, because an owner can change both content
  // and mode.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      (info.st_uid != 0 && info.st_uid != geteuid())) {
    VORERaruz::UtilLog(50, kComponent, "%s may be changed by other users; using built-in hosts",
                       path.c_str());
    return false;
  }
  if (static_cast<size_t>(info.st_size) > kMaxFileSize) {
    VORERaruz::UtilLog(50, kComponent, "%s is too large; using built-in hosts", path.c_str());
    return false;
  }
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd.get(), buffer, sizeof buffer);
    // An interrupted read delivered nothing and is simply repeated.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      VORERaruz::UtilLog(50, kComponent, "Cannot read %s; using built-in hosts", path.c_str());
      return false;
    }
    if (got == 0) break;
    content.append(buffer, static_cast<size_t>(got));
    // The size from fstat is only a snapshot. Counting the bytes really read keeps the limit when
    // the file grows during the loop.
    if (content.size() > kMaxFileSize) {
      VORERaruz::UtilLog(50, kComponent, "%s is too large; using built-in hosts", path.c_str());
      return false;
    }
  }
  // The output is assigned only after a complete read, so a failure leaves the caller's string
  // untouched.
  out = std::move(content);
  return true;
}

// Stores one "key = host" pair; false for an unknown key.
bool Apply(ServiceHosts& hosts, const std::string& key, const std::string& host,
           bool& downloadListed, bool& adminListed) {
  // The order must match the values of EnvironmentKind, since the position found here is the index
  // into the host arrays: "product-cdn.qe" sets productCdn[2].
  static const char* const kKinds[3] = {"production", "stage", "qe"};
  for (int kind = 0; kind < 3; ++kind) {
    if (key == std::string("feature-service.") + kKinds[kind]) {
      hosts.featureService[kind] = host;
      return true;
    }
    if (key == std::string("product-cdn.") + kKinds[kind]) {
      hosts.productCdn[kind] = host;
      return true;
    }
  }
  if (key == "network-check") {
    // For keys with a single host a repeated line overwrites the earlier one, so the last line
    // wins.
    hosts.networkCheck = host;
    return true;
  }
  // The lists are replaced as a whole by the file's entries, in file order.
  if (key == "package-download") {
    // Only the first entry drops the defaults; later ones append. The flag lives in the caller
    // because it must last across lines.
    if (!downloadListed) hosts.packageDownload.clear();
    downloadListed = true;
    hosts.packageDownload.push_back(host);
    return true;
  }
  if (key == "admin-console") {
    if (!adminListed) hosts.adminConsole.clear();
    adminListed = true;
    hosts.adminConsole.push_back(host);
    return true;
  }
  return false;
}

}  // namespace

ServiceHosts ServiceHosts::Defaults() {
  ServiceHosts hosts;
  hosts.featureService[0] = "features.velna.com";
  hosts.featureService[1] = "features-stage.velna.com";
  hosts.featureService[2] = "features-qe.velna.com";
  hosts.productCdn[0] = "cdn.velna.com";
  hosts.productCdn[1] = "cdn-stage.velna.com";
  hosts.productCdn[2] = "cdn-qe.velna.com";
  hosts.networkCheck = "www.velna.com";
  hosts.packageDownload = {
      "voxr-packages.objects.velna.test",
      "voxr-packages.objects-accelerate.velna.test",
      "voxr-packages-stage.objects.velna.test",
      "voxr-packages-stage.objects-accelerate.velna.test",
      "voxr-packages-qe.objects.velna.test",
      "voxr-packages-qe.objects-accelerate.velna.test",
      "voxr-packages-dev.objects.velna.test",
      "voxr-packages-dev.objects-accelerate.velna.test",
  };
  hosts.adminConsole = {
      "adminconsole.velna.com",          "adminconsole-stage.velna.com",
      "adminconsole-qa.velna.com",       "adminconsole-dev.corp.velna.com",
      "adminconsole-int.corp.velna.com",
  };
  return hosts;
}

bool IsValidServiceHost(const std::string& host) {
  const size_t colon = host.find(':');
  if (colon == std::string::npos) return IsValidHostName(host);
  const std::string port = host.substr(colon + 1);
  // Five digits are enough for 65535, and the cap keeps the sum below at 99999 or less, so it
  // cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  long value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  // The text before the first colon is still checked as a name, so ":443" fails on its empty name
  // although the port is fine.
  return value >= 1 && value <= 65535 && IsValidHostName(host.substr(0, colon));
}

std::string DefaultServiceHostsPath() { return VORERaruz::ReRootPath(kFilePath); }

ServiceHosts LoadServiceHosts(const std::string& path) {
  ServiceHosts hosts = ServiceHosts::Defaults();
  std::string content;
  if (!ReadTrustedFile(path, content)) return hosts;

  bool downloadListed = false;
  bool adminListed = false;
  std::istringstream lines(content);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Blank and comment lines are counted too, so that logged numbers match the file.
    ++number;
    const std::string text = Trim(line);
    // A "#" starts a comment only as the first character after trimming. Behind a host it becomes
    // part of the value, and the line is refused.
    if (text.empty() || text.front() == '#') continue;
    const size_t equals = text.find('=');
    if (equals == std::string::npos) {
      VORERaruz::UtilLog(40, kComponent, "%s:%d: no \"=\"; line ignored", path.c_str(), number);
      continue;
    }
    const std::string key = Trim(text.substr(0, equals));
    const std::string host = Trim(text.substr(equals + 1));
    // A refused host never reaches Apply, so a list whose entries are all invalid keeps its
    // built-in hosts. A line with both a bad host and an unknown key is reported for its host.
    if (!IsValidServiceHost(host)) {
      VORERaruz::UtilLog(40, kComponent, "%s:%d: invalid host; line ignored", path.c_str(),
                         number);
      continue;
    }
    if (!Apply(hosts, key, host, downloadListed, adminListed)) {
      VORERaruz::UtilLog(40, kComponent, "%s:%d: unknown key \"%s\"; line ignored",
                         path.c_str(), number, key.c_str());
    }
  }
  VORERaruz::UtilLog(20, kComponent, "Service hosts read from %s", path.c_str());
  return hosts;
}

ServiceHosts LoadServiceHosts() { return LoadServiceHosts(DefaultServiceHostsPath()); }

}  // namespace velna::config
