#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Questions about the running system. Nothing here keeps state; every
// function may run on any thread. Nothing is logged.
namespace VORERaruz::OSUtils {

// On Linux the version is the kernel release ("6.1.0-13-amd64" is 6.1.0).
struct OSVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

enum class OSBitness : int { k32 = 32, k64 = 64 };

// v = the kernel release of the running system. False, with v unchanged,
// when the system cannot be asked.
bool GetCurrentOSVersion(OSVersion& v);

// Tokens at "." (runs of dots are one separator, leading and trailing dots
// ignored), each read with atol rules: "10..13.2" is 10.13.2, "6.1.0-13-amd64"
// is 6.1.0, "" is 0.0.0. Missing tokens give 0. Always true.
bool GetOSVersionFromOSVersionString(const std::string& s, OSVersion& v);

// s = "major.minor.patch" ("10.12.0"). Always true.
bool GetOSVersionStringFromOSVersion(const OSVersion& v, std::string& s);

// The value of `key` in a system file of shell-style assignments
// (os-release(5), machine-info(5)): that of its last "KEY=value" line,
// unquoted and unescaped, control characters removed, at most 256 bytes;
// empty when the file has none. False, with `value` unchanged, when the file
// cannot be read.
bool ReadSystemFileValue(const std::string& file, const std::string& key, std::string& value);

// The os-release files read for the system's name, in order.
std::vector<std::string> DefaultOSReleaseFiles();

// The PRETTY_NAME of the first readable os-release file, unquoted and
// unescaped, control characters removed, at most 256 bytes; "Linux" when no
// file names one.
std::string ReadOSPrettyName(
    const std::vector<std::string>& osReleaseFiles = DefaultOSReleaseFiles());

// name = the system's pretty name, a blank and the version given (not
// queried here): "Debian GNU/Linux 12 (bookworm) 6.1.0". Always true.
bool GetCurrentOSName(const OSVersion& v, std::string& name,
                      const std::vector<std::string>& osReleaseFiles = DefaultOSReleaseFiles());

// name = how a system of the version given is named to someone whose system
// is older: "Linux kernel 4.19.0". Nothing of the running system is read (a
// version that it does not have is never given its name). Always true.
bool GetRequiredOSName(const OSVersion& v, std::string& name);

// -1 when a is older, 1 when newer, 0 when equal (major, minor, patch).
int CompareOSVersion(const OSVersion& a, const OSVersion& b);

// 32 for the machine names of 32-bit systems ("i386" to "i686", "armv7l"
// and other "armv..." names), 64 for every other name ("x86_64", "aarch64").
OSBitness BitnessOfMachine(const std::string& machine);

// b = the bitness of the running system's machine name (uname). False, with
// b unchanged, when uname fails.
bool GetCurrentOSBitness(OSBitness& b);

// How a file is shown in the desktop's file manager; the system one is used
// by OpenFileInFinder(path), tests hand in their own.
class FileManagerOpener {
 public:
  virtual ~FileManagerOpener() = default;
  // Asks the file manager to show `fileUri` selected; true once the request
  // was accepted. May block for a bounded time (a few seconds).
  virtual bool ShowItem(const std::string& fileUri) = 0;
  // Opens `folder` with the desktop's handler of folders without waiting
  // for it; true once it was started, false at once when the desktop has
  // none.
  virtual bool OpenFolder(const std::string& folder) = 0;
};

// The system's way: the org.freedesktop.FileManager1 ShowItems call on the
// session bus, and xdg-open for folders when xdg-mime names a handler of
// inode/directory.
FileManagerOpener& SystemFileManagerOpener();

// Shows the file selected in a file manager window: through ShowItem with the
// file's "file://" URI, or, when that fails, by opening the folder that holds
// it. A relative path is taken from the current folder. False for an empty
// path or when neither way could be started.
bool OpenFileInFinder(const std::string& path);
bool OpenFileInFinder(const std::string& path, FileManagerOpener& opener);

}  // namespace VORERaruz::OSUtils
