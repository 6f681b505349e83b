// Creating, renaming, writing, loading and deleting single files and folders.
#include <dirent.h>
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/internal/file_utils_internal.h"
#include "foundation/files/regular_file.h"
#include "foundation/logging/util_log.h"

namespace VORERaruz {
namespace file_utils_internal {

// The temporary file lies in the same folder as its target, so the later rename stays on one file
// system and replaces the target in one step. "/a/b.txt" gives "/a/.b.txt.velna-XXXXXX"; for "/f"
// the folder "/" is dropped to avoid "//.f". mkostemp needs the six X at the end.
std::string TemporarySiblingPattern(const std::string& path) {
  std::string folder = Dirname(path);
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return (folder == "/" ? "" : folder) + "/." + name + ".velna-XXXXXX";
}

// write may take fewer bytes than asked, so the loop moves on by what was taken; an interrupted
// call is repeated. After false, part of the data may already be in the file.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(const std::string& path, std::string& out) {
  return velna::ReadRegularFile(path, kMaxReadAllSize, out);
}

}  // namespace file_utils_internal

namespace {

using file_utils_internal::Owner;

constexpr char kComponent[] = "FileUtils";

// Converts `in` from `from` to UTF-8 with iconv; false on any invalid input.
bool ConvertToUtf8(const std::string& in, const char* from, std::string& out) {
  iconv_t converter = iconv_open("UTF-8", from);
  // iconv_open reports failure as -1, not null, so it is tested before the unique_ptr takes over
  // and would close an invalid handle.
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  std::unique_ptr<void, int (*)(iconv_t)> closer(converter, iconv_close);
  std::string result;
  std::string input = in;
  char* inPointer = input.data();
  size_t inLeft = input.size();
  char buffer[8192];
  while (inLeft > 0) {
    char* outPointer = buffer;
    size_t outLeft = sizeof buffer;
    size_t status = iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft);
    result.append(buffer, sizeof buffer - outLeft);
    // E2BIG only means the buffer is full: its content is already appended, and the next round
    // goes on where iconv stopped. An invalid sequence, or one cut off at the end of the input,
    // fails, and out keeps its old value.
    if (status == static_cast<size_t>(-1) && errno != E2BIG) return false;
  }
  out = std::move(result);
  return true;
}

}  // namespace

bool FileUtils::CreateDirectoryAtPath(const std::string& path, bool setPermissions,
                                      void* logger) {
  return CreateDirectoryAtPathEx(path, logger, setPermissions);
}

bool FileUtils::CreateDirectoryAtPathEx(const std::string& path, void* logger,
                                        bool setPermissions) {
  mode_t mode = 0755;
  std::optional<Owner> owner;
  if (setPermissions) {
    // Looked up before anything is made; afterwards the nearest existing folder would be the new
    // one. For owned/x/y with only owned present, it is owned.
    std::string parent = GetExistentParentDirectory(path);
    UtilLogTo(logger, 30, kComponent,
              " shouldSetPermission is true, parent folder found  =  %s ", parent.c_str());
    struct stat info {};
    if (!parent.empty() && lstat(parent.c_str(), &info) == 0 && !S_ISLNK(info.st_mode)) {
      UtilLogTo(logger, 30, kComponent, "shouldSetPermission is true,owner =%d,group =%d",
                static_cast<int>(info.st_uid), static_cast<int>(info.st_gid));
      owner = Owner{info.st_uid, info.st_gid};
    }
    mode = 0775;
  }
  if (file_utils_internal::MakeDirs(path, mode, path, owner)) return true;
  UtilLogTo(logger, 50, kComponent, "Failed to create directory at path ex %s ", path.c_str());
  return false;
}

bool FileUtils::RenamePathToPath(const std::string& from, const std::string& to,
                                 bool /*ignored*/, void* logger) {
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  // Saved first, as the logging call may change errno.
  int error = errno;
  UtilLogTo(logger, 50, kComponent,
            "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
            strerror(error), from.c_str(), to.c_str());
  return false;
}

bool FileUtils::FlushFileBuffers(const std::string& /*path*/) { return true; }

// The content goes to a temporary sibling that is then renamed over the path, so a reader of an
// existing file sees either the old content or the complete new one. The parent folder has to
// exist.
bool FileUtils::CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                            void* logger, bool allowLinks) {
  if (path.empty()) return false;
  if (!allowLinks) {
    // 1 is a link at the path itself, removed so that the new file takes its name; 2 is a link
    // among the folders above, which is refused.
    int type = CheckFileType(path, true);
    if (type == 2) return false;
    if (type == 1 && !DeleteFileAtPath(path, false, logger)) return false;
  }
  // A new file gets 0644; a replaced regular file passes on its permissions without write access
  // for others, so 0666 becomes 0664 and 0600 stays.
  mode_t mode = 0644;
  struct stat existing {};
  if (lstat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 0777 & ~static_cast<mode_t>(S_IWOTH);
  }
  std::string temporary = file_utils_internal::TemporarySiblingPattern(path);
  // mkostemp creates the name with O_EXCL, so nothing planted there is used.
  velna::ScopedFd fd(mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.valid()) return false;
  // mkostemp creates the file with mode 0600, so the wanted mode is set here. fsync comes before
  // the rename, so that after a crash the name does not lead to content that never reached the
  // disk.
  bool ok = file_utils_internal::WriteAll(fd.get(), content.data(), content.size()) &&
            fchmod(fd.get(), mode) == 0 && fsync(fd.get()) == 0;
  fd.reset();
  if (ok && rename(temporary.c_str(), path.c_str()) == 0) return true;
  unlink(temporary.c_str());
  return false;
}

// lstat looks at a link itself, so a dangling one is still removed, and a missing path counts as
// success. remove also deletes an empty folder, but fails on one with content.
bool FileUtils::DeleteFileAtPath(const std::string& path, bool /*ignored*/, void* /*logger*/) {
  struct stat info {};
  if (path.empty() || lstat(path.c_str(), &info) != 0) return true;
  return remove(path.c_str()) == 0;
}

bool FileUtils::LoadContentOfFileAtPath(const std::string& path, std::string& out,
                                        void* /*logger*/) {
  if (!PathExists(path)) return false;
  std::string raw;
  if (!file_utils_internal::ReadAll(path, raw)) return false;
  std::string text;
  // Converting UTF-8 to UTF-8 serves as a validity check. The bytes FE and FF never occur in
  // UTF-8, so text with a UTF-16 mark always ends up in the fallback.
  bool decoded = ConvertToUtf8(raw, "UTF-8", text);
  if (!decoded) {
    // A byte-order mark decides; without one the text is big-endian, as
    // RFC 2781 says (glibc's "UTF-16" would assume the host's order).
    const char* encoding = "UTF-16BE";
    std::string body = raw;
    if (raw.size() >= 2 && raw[0] == '\xff' && raw[1] == '\xfe') {
      encoding = "UTF-16LE";
      body = raw.substr(2);
    } else if (raw.size() >= 2 && raw[0] == '\xfe' && raw[1] == '\xff') {
      body = raw.substr(2);
    }
    // UTF-16 needs an even number of bytes; a mark takes two, so the raw size tells as much as the
    // body's.
    decoded = raw.size() % 2 == 0 && ConvertToUtf8(body, encoding, text);
  }
  if (!decoded) return false;
  size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  out = std::move(text);
  return true;
}

// size is set to 0 before the checks, so a failed call leaves no old value behind; stat gives the
// size of a link's target.
bool FileUtils::GetFileSize(const std::string& path, unsigned long long& size) {
  size = 0;
  struct stat info {};
  if (path.empty() || stat(path.c_str(), &info) != 0) return false;
  size = static_cast<unsigned long long>(info.st_size);
  return true;
}

// Matches are appended to out, and a folder that cannot be opened adds nothing; the result is true
// either way. Entries come in readdir's order, so callers that need a fixed one must sort.
bool FileUtils::GetFilePathsWithExtensionAtPath(const std::string& folder,
                                                const std::string& extension,
                                                std::vector<std::string>& out, bool recursive,
                                                void* /*logger*/) {
  const std::string suffix =
      (!extension.empty() && extension[0] == '.') ? extension : "." + extension;
  auto matches = [&](const std::string& relative) {
    return relative.size() > suffix.size() &&
           relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  // Depth-first, each folder listed before its content; bounded depth.
  std::function<void(const std::string&, int)> walk = [&](const std::string& relative,
                                                          int depth) {
    if (depth > 256) return;
    std::string directory = relative.empty() ? folder : folder + "/" + relative;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.c_str()), closedir);
    if (!dir) return;
    while (struct dirent* entry = readdir(dir.get())) {
      std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = relative.empty() ? name : relative + "/" + name;
      struct stat info {};
      // lstat does not follow links, so a link to a folder can be listed by name but is never
      // walked into, which rules out loops. Real folders are skipped before the match when
      // recursion is off.
      bool isFolder =
          lstat((directory + "/" + name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
      if (isFolder && !recursive) continue;
      if (matches(child)) {
        std::string full = folder;
        if (AppendPath(full, child)) out.push_back(full);
      }
      if (isFolder) walk(child, depth + 1);
    }
  };
  if (!folder.empty()) walk("", 0);
  return true;
}

}  // namespace VORERaruz
