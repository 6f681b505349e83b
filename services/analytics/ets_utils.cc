#include "services/analytics/ets_utils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "foundation/base/clock.h"
#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/user_file_access.h"

namespace AnalyticsFramework {
namespace {

constexpr const char* kVelnaFolder = "Velna";
constexpr const char* kZiziFolder = "ZIZI";
constexpr const char* kWorkflowIdFile = "temp_lbs_wid";
constexpr size_t kWorkflowIdLength = 38;
constexpr const char* kDefaultWorkflowId = "{WDEFAULT-D7CA-4F31-B4C0-15DB86C98250}";

// Opens (creating it 0700 when missing) the folder `name` inside `parent`,
// never through a symbolic link.
velna::ScopedFd OpenPrivateFolder(int parent, const char* name) {
  if (mkdirat(parent, name, 0700) == 0) {
    velna::ScopedFd created(
        openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (created.valid()) (void)fchmod(created.get(), 0700);  // whatever the umask said
    return created;
  }
  if (errno != EEXIST) return velna::ScopedFd();
  return velna::ScopedFd(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The ZIZI folder of the workflow-id file below the user's data folder
// `data`, opened; invalid when it cannot be.
velna::ScopedFd OpenWorkflowIdFolder(const std::string& data) {
  velna::ScopedFd base(open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.valid()) return base;
  velna::ScopedFd velna = OpenPrivateFolder(base.get(), kVelnaFolder);
  if (!velna.valid()) return velna;
  return OpenPrivateFolder(velna.get(), kZiziFolder);
}

// The first bytes of the file (at most `limit`), read without following a
// link; empty when it cannot be read.
std::string ReadHead(int folder, size_t limit) {
  velna::ScopedFd file(
      openat(folder, kWorkflowIdFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!file.valid() || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
  std::string text(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = read(file.get(), text.data() + got, limit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  return text;
}

// Replaces the file by one holding `id`: a new 0600 file beside it, renamed
// over it, so a reader never sees half an id and a link there is replaced.
void WriteId(int folder, const std::string& id) {
  std::string guid;
  if (!StringUtils::GUIDString(guid)) return;
  const std::string temporary = std::string(".") + kWorkflowIdFile + "." + guid;
  velna::ScopedFd file(openat(folder, temporary.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return;
  bool written = write(file.get(), id.data(), id.size()) == static_cast<ssize_t>(id.size());
  file.reset();
  if (!written || renameat(folder, temporary.c_str(), folder, kWorkflowIdFile) != 0) {
    unlinkat(folder, temporary.c_str(), 0);
  }
}

}  // namespace

bool getCurrentTimeStr(std::string& out, const velna::Clock& clock) {
  const int64_t millis = clock.WallMillis();
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local {};
  if (!localtime_r(&seconds, &local)) return false;
  char date[64];
  char zone[16];
  if (strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0 ||
      strftime(zone, sizeof zone, "%z", &local) != 5) {
    return false;
  }
  char text[96];
  snprintf(text, sizeof text, "%s.%03d%.3s:%.2s", date, static_cast<int>(millis % 1000), zone,
           zone + 3);
  out = text;
  return true;
}

bool getCurrentTimeStr(std::string& out) {
  return getCurrentTimeStr(out, velna::SystemClock());
}

bool getGUIDString(std::string& out) {
  std::string guid;
  if (!StringUtils::GUIDString(guid)) return false;
  out = StringUtils::ToLower(guid);
  return true;
}

bool getWorkflowIDfilePath(std::string& out) {
  std::string path;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserZiziFolder, path) ||
      !VORERaruz::FileUtils::AppendPath(path, kWorkflowIdFile)) {
    return false;
  }
  out = path;
  return true;
}

std::string fetchWorkflowID() {
  std::string data;
  if (!VORERaruz::FileUtils::GetDirectoryPath(12, data)) data.clear();
  // A root run writes the id into the user's folder as that user.
  VORERaruz::ScopedUserFileAccess asUser(VORERaruz::ScopedUserFileAccess::kConsoleUser);
  velna::ScopedFd folder;
  if (!data.empty() && asUser.usable()) folder = OpenWorkflowIdFolder(data);
  if (folder.valid()) {
    // Another program's id is taken as it is, as long as it can travel in
    // the event XML.
    const std::string head = ReadHead(folder.get(), kWorkflowIdLength);
    const bool printable =
        std::all_of(head.begin(), head.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
    if (head.size() == kWorkflowIdLength && printable) return head;
  }
  std::string guid;
  const std::string id = StringUtils::GUIDString(guid) ? "{" + guid + "}" : kDefaultWorkflowId;
  if (folder.valid()) WriteId(folder.get(), id);
  return id;
}

bool copyStr(char* destination, int size, const char* source) {
  if (!destination || !source || size <= 0) return false;
  const size_t length = std::min(strlen(source), static_cast<size_t>(size) - 1);
  memcpy(destination, source, length);
  destination[length] = '\0';
  return source[0] != '\0';
}

}  // namespace AnalyticsFramework
