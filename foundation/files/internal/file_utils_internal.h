#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

// Helpers shared by the FileUtils source files.
namespace VORERaruz::file_utils_internal {

// dirname(3) of `path` without touching the argument ("" gives ".").
std::string Dirname(const std::string& path);

// Creates `path` (absolute, or relative to the working folder) and its missing
// parents with `mode`. Components up to `followUpTo` (a prefix of `path`, may
// be empty) may be symbolic links or ".."; the components after it must not be (so a link
// planted in a user's folder cannot steer root elsewhere). When `owner` is set, every folder
// created here is handed to that uid/gid. An existing folder is success; errno is set on
// failure.
struct Owner {
  uid_t uid;
  gid_t gid;
};
bool MakeDirs(const std::string& path, mode_t mode, const std::string& followUpTo,
              const std::optional<Owner>& owner);

// Every mount point listed in /proc/self/mountinfo, unescaped.
std::vector<std::string> MountPoints();

// The bundle that holds the executable at `exe`: the "<Name>.app" folder
// when `exe` is "<Name>.app/Contents/MacOS/<file>", else `exe` itself.
std::string BundlePathForExecutable(const std::string& exe);

// The machine folders of the folder table (before re-rooting).
extern const char kApplicationsFolder[];       // "/opt/Velna"
extern const char kMachineAppSupportFolder[];  // "/var/lib"
extern const char kMachineLibraryFolder[];     // "/var/lib/Velna/Library"
extern const char kSharedFolder[];             // "/var/lib/Velna/Shared"

// A mkstemp pattern for a hidden temporary name beside `path`.
std::string TemporarySiblingPattern(const std::string& path);

// write(2) until every byte is written.
bool WriteAll(int fd, const char* data, size_t size);

// The largest file that ReadAll reads.
inline constexpr size_t kMaxReadAllSize = 64 * 1024 * 1024;

// The whole content of the regular file at `path` (links followed); false
// for anything else (a FIFO is refused without blocking) and for a file of
// more than kMaxReadAllSize bytes.
bool ReadAll(const std::string& path, std::string& out);

}  // namespace VORERaruz::file_utils_internal
