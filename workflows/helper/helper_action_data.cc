#include "workflows/helper/helper_action_data.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/regular_file.h"
#include "foundation/files/run_folder.h"
#include "foundation/xml/xml_parser.h"
#include "startup/utils/nxbs_utils.h"

namespace helper_data {
namespace {

bool Resolve(const std::string& path, std::string& out) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return false;
  out = buffer;
  return true;
}

bool IsWithin(const std::string& path, const std::string& folder) {
  if (folder == "/") return true;
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
          path[folder.size()] == '/');
}

// Copies the bytes of the regular file `source` into a new file `target`.
bool CopyRegularFile(const std::string& source, const std::string& target, mode_t mode,
                     std::string& error) {
  // Opened without blocking (a FIFO in its place is refused below), then
  // read in blocking mode.
  velna::ScopedFd in = velna::OpenRegularFile(source, 0);
  struct stat info {};
  if (!in || fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    error = "not a readable regular file: " + source;
    return false;
  }
  velna::ScopedFd out(
      open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) {
    error = "cannot create " + target + ": " + strerror(errno);
    return false;
  }
  char buffer[65536];
  while (true) {
    ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      error = "cannot read " + source + ": " + strerror(errno);
      return false;
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(out.get(), buffer + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) {
        error = "cannot write " + target + ": " + strerror(errno);
        return false;
      }
      done += put;
    }
  }
  // The mode asked for, whatever the process's umask made of it.
  if (fchmod(out.get(), mode) != 0 || close(out.release()) != 0) {
    error = "cannot finish " + target;
    return false;
  }
  return true;
}

}  // namespace

bool IsPlainAbsolutePath(const std::string& path) {
  if (path.empty() || path[0] != '/' || path.size() > kMaxPathLength) return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string component = path.substr(start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

bool ResolveInside(const std::string& path, const std::vector<std::string>& folders,
                   std::string& resolved) {
  std::string candidate;
  if (!IsPlainAbsolutePath(path) || !Resolve(path, candidate)) return false;
  for (const std::string& folder : folders) {
    std::string root;
    if (folder.empty() || !Resolve(folder, root)) continue;
    if (IsWithin(candidate, root)) {
      resolved = candidate;
      return true;
    }
  }
  return false;
}

bool IsAcceptableInstallLocation(const std::string& path) {
  if (path.empty()) return true;
  return IsPlainAbsolutePath(path) && path.find_first_not_of('/') != std::string::npos;
}

bool IsAcceptableLanguage(const std::string& language) {
  if (language.size() > 32) return false;
  for (unsigned char c : language) {
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool CheckEsdDirectories(const std::string& driverXml, const std::string& mediaFolder,
                         std::string& problem) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) {
    problem = "the driver XML does not parse";
    return false;
  }
  std::vector<std::string> folders;
  (void)parser.stringValueListForXQuery("/DriverInfo/ProductInfo/EsdDirectory", folders,
                                        nullptr);
  (void)parser.stringValueListForXQuery(
      "/DriverInfo/ProductInfo/Dependencies/Dependency/EsdDirectory", folders, nullptr);
  std::string media;
  if (!mediaFolder.empty()) (void)Resolve(mediaFolder, media);
  for (const std::string& folder : folders) {
    if (folder.empty()) continue;
    std::string resolved;
    // A folder that does not exist (yet) is checked by its plain form.
    bool inside =
        !media.empty() && IsPlainAbsolutePath(folder) &&
        (Resolve(folder, resolved) ? IsWithin(resolved, media) : IsWithin(folder, media));
    if (!inside) {
      problem = "EsdDirectory outside the installer's media: " + folder;
      return false;
    }
  }
  return true;
}

VerifiedCopy::~VerifiedCopy() { remove(); }

void VerifiedCopy::remove() {
  if (!folder_.empty()) {
    (void)VORERaruz::FileUtils::DeleteDirectoryAtPath(folder_, true, false);
  }
  folder_.clear();
  path_.clear();
  inUse_.reset();
}

bool VerifiedCopy::make(const std::string& source, bool executable, std::string& error) {
  remove();
  signatureFailed_ = false;
  std::string name;
  (void)VORERaruz::FileUtils::GetFileNameFromPath(source, name);
  std::string temp;
  if (name.empty() || name == "." || name == ".." ||
      !VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kTemporaryFolder, temp)) {
    error = "no private folder for " + source;
    return false;
  }
  // A run folder (0700, this process's own); those of copies that ended
  // without removing theirs go first.
  folder_ = VORERaruz::MakeRunFolder(temp, kVerifiedPrefix, inUse_);
  if (folder_.empty()) {
    error = "cannot create a private folder in " + temp + ": " + strerror(errno);
    return false;
  }
  std::string copy = folder_ + "/" + name;
  if (!CopyRegularFile(source, copy, executable ? 0700 : 0600, error)) {
    remove();
    return false;
  }
  std::string ignored;
  if (!CopyRegularFile(source + ".p7s", copy + ".p7s", 0600, ignored) ||
      !NXBSUtils::verifyFileSignature(copy)) {
    error = "the signature of " + source + " does not verify";
    signatureFailed_ = true;
    remove();
    return false;
  }
  path_ = copy;
  return true;
}

}  // namespace helper_data
