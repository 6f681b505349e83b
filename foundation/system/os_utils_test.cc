#include "foundation/system/os_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace VORERaruz::OSUtils {
namespace {

// Formats a version so that a failed comparison prints readable text instead of three separate
// numbers.
std::string Text(const OSVersion& v) {
  std::string s;
  GetOSVersionStringFromOSVersion(v, s);
  return s;
}

TEST(OSUtilsTest, ParsesVersionStrings) {
  // Each text is parsed and printed again, so the expected side is always the full three-part
  // form. " 7.-1.+2" covers white space and signs; in "10.x.3" the middle token has no digits and
  // reads as 0 without shifting the third one.
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"10.12.0", "10.12.0"},
      {"10.12", "10.12.0"},
      {"11", "11.0.0"},
      {"10..13.2", "10.13.2"},
      {".5", "5.0.0"},
      {"10.12.6.1", "10.12.6"},
      {"10.x.3", "10.0.3"},
      {"", "0.0.0"},
      {"...", "0.0.0"},
      {"6.1.0-13-amd64", "6.1.0"},
      {"5.15.0-91-generic", "5.15.0"},
      {"4.19.0+", "4.19.0"},
      {"6.8.0-rc1", "6.8.0"},
      {" 7.-1.+2", "7.-1.2"},
      {"99999999999999999999.1", "9223372036854775807.1.0"},
  };
  for (const auto& c : cases) {
    // Starts from 9.9.9 so that a part the parser failed to write would show up in the result.
    OSVersion v{9, 9, 9};
    EXPECT_TRUE(GetOSVersionFromOSVersionString(c.text, v));
    EXPECT_EQ(c.expected, Text(v)) << c.text;
  }
}

TEST(OSUtilsTest, ComparesVersions) {
  const struct {
    OSVersion a, b;
    int expected;
  } cases[] = {
      {{10, 9, 5}, {10, 12, 0}, -1}, {{10, 12, 0}, {10, 12, 0}, 0},
      {{11, 0, 0}, {10, 15, 7}, 1},  {{4, 19, 0}, {4, 19, 1}, -1},
      {{6, 1, 0}, {4, 19, 0}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, CompareOSVersion(c.a, c.b)) << Text(c.a) << " vs " << Text(c.b);
    // Swapping the arguments must flip the sign, so each row also tests the opposite order; equal
    // versions stay 0.
    EXPECT_EQ(-c.expected, CompareOSVersion(c.b, c.a));
  }
  EXPECT_EQ("10.12.0", Text({10, 12, 0}));
}

TEST(OSUtilsTest, CurrentVersionIsTheKernelRelease) {
  struct utsname names;
  ASSERT_EQ(0, uname(&names));
  // The starting value cannot come from a kernel release, so a call that left `current` unchanged
  // would fail the comparison.
  OSVersion expected, current{-1, -1, -1};
  GetOSVersionFromOSVersionString(names.release, expected);
  ASSERT_TRUE(GetCurrentOSVersion(current));
  EXPECT_EQ(0, CompareOSVersion(expected, current));
  EXPECT_GE(current.major, 3);

  OSBitness bitness = OSBitness::k32;
  ASSERT_TRUE(GetCurrentOSBitness(bitness));
  EXPECT_EQ(BitnessOfMachine(names.machine), bitness);
  // Expects the tests to be built for the same word size as the kernel reports; a 32-bit build on
  // a 64-bit kernel would fail here.
  EXPECT_EQ(sizeof(void*) == 8 ? OSBitness::k64 : OSBitness::k32, bitness);
}

TEST(OSUtilsTest, BitnessOfMachineNames) {
  const struct {
    const char* machine;
    int bits;
  } cases[] = {
      {"x86_64", 64}, {"arm64", 64}, {"aarch64", 64}, {"riscv64", 64}, {"i386", 32},
      {"i486", 32},   {"i586", 32},  {"i686", 32},    {"armv7l", 32},  {"armv6l", 32},
      {"i786", 64},   {"", 64},      {"i38", 64},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bits, static_cast<int>(BitnessOfMachine(c.machine))) << c.machine;
  }
}

TEST(OSUtilsTest, NameFromOsRelease) {
  velna::testing::TempDir dir;
  const struct {
    const char* content;
    const char* pretty;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='Fedora Linux 40'\n", "Fedora Linux 40"},
      {"PRETTY_NAME=Arch\n", "Arch"},
      {"PRETTY_NAME=\"Say \\\"hi\\\" \\\\ \\$x\"\n", "Say \"hi\" \\ $x"},
      {"PRETTY_NAME=\"Bell\a\tand\x1b[31mred\"\n", "Belland[31mred"},
      {"# PRETTY_NAME=\"comment\"\nNAME=x\n", "Linux"},
      {"PRETTY_NAME=\"\"\n", "Linux"},
      {"", "Linux"},
  };
  for (const auto& c : cases) {
    const std::string file = dir.WriteFile("os-release", c.content);
    EXPECT_EQ(c.pretty, ReadOSPrettyName({file})) << c.content;
  }

  // The first readable file decides; a missing one is passed over.
  const std::string second = dir.WriteFile("usr-os-release", "PRETTY_NAME=\"Second\"\n");
  EXPECT_EQ("Second", ReadOSPrettyName({dir.Path("missing"), second}));
  EXPECT_EQ("Linux", ReadOSPrettyName({dir.Path("missing")}));
  EXPECT_EQ("Linux", ReadOSPrettyName({}));

  const std::string longName =
      dir.WriteFile("long", "PRETTY_NAME=\"" + std::string(1000, 'n') + "\"\n");
  // 1000 characters go in and the limit of 256 comes out.
  EXPECT_EQ(256u, ReadOSPrettyName({longName}).size());

  std::string name;
  EXPECT_TRUE(GetCurrentOSName({6, 1, 0}, name, {second}));
  EXPECT_EQ("Second 6.1.0", name);
  // With no files to read the name falls back to "Linux", and the version given is still appended.
  EXPECT_TRUE(GetCurrentOSName({4, 19, 0}, name, {}));
  EXPECT_EQ("Linux 4.19.0", name);
  EXPECT_TRUE(GetCurrentOSName({4, 19, 0}, name));  // the real system: any name
  EXPECT_NE(std::string::npos, name.find(" 4.19.0"));
}

// A required system is named by its kernel version alone, whatever the
// running system is called.
TEST(OSUtilsTest, RequiredSystemIsNamedByItsKernelVersion) {
  const struct {
    OSVersion version;
    const char* name;
  } cases[] = {
      {{4, 19, 0}, "Linux kernel 4.19.0"},
      {{6, 1, 12}, "Linux kernel 6.1.12"},
      {{0, 0, 0}, "Linux kernel 0.0.0"},
  };
  // The running system's name is read only to show that it does not leak into the result. The
  // check is skipped when that name is plain "Linux", because every expected name contains that
  // word.
  const std::string running = ReadOSPrettyName();
  for (const auto& c : cases) {
    std::string name = "before";
    EXPECT_TRUE(GetRequiredOSName(c.version, name));
    EXPECT_EQ(c.name, name);
    if (running != "Linux") {
      EXPECT_EQ(std::string::npos, name.find(running)) << running;
    }
  }
}

// Records requests and answers ShowItem as told.
class RecordingOpener : public FileManagerOpener {
 public:
  // Both answers are fixed at construction, so a test can let either way fail and see what is
  // tried next.
  explicit RecordingOpener(bool showWorks, bool openWorks = true)
      : showWorks_(showWorks), openWorks_(openWorks) {}
  bool ShowItem(const std::string& fileUri) override {
    calls.push_back("show " + fileUri);
    return showWorks_;
  }
  bool OpenFolder(const std::string& folder) override {
    calls.push_back("open " + folder);
    return openWorks_;
  }
  // Each request in the order it came, marked "show" or "open", so one comparison checks the kind,
  // the argument and the order.
  std::vector<std::string> calls;

 private:
  bool showWorks_;
  bool openWorks_;
};

TEST(OSUtilsTest, OpenFileInFinderShowsTheItemOrOpensItsFolder) {
  {
    RecordingOpener opener(true);
    EXPECT_TRUE(OpenFileInFinder("/data/My File #1/é.txt", opener));
    // Blanks, "#" and the two UTF-8 bytes of "é" are encoded while the slashes stay. Only one call
    // is recorded: an accepted ShowItem means the folder is not opened.
    EXPECT_EQ(std::vector<std::string>{"show file:///data/My%20File%20%231/%C3%A9.txt"},
              opener.calls);
  }
  {
    RecordingOpener opener(false);
    EXPECT_TRUE(OpenFileInFinder("/data/dir/", opener));
    // The trailing slash is removed before both attempts, so the parent "/data" is opened and not
    // "/data/dir".
    EXPECT_EQ((std::vector<std::string>{"show file:///data/dir", "open /data"}), opener.calls);
  }
  {
    RecordingOpener opener(false, false);
    EXPECT_FALSE(OpenFileInFinder("/top", opener));
    // A file directly below the root has "/" as its folder, and when both ways fail the answer is
    // false.
    EXPECT_EQ((std::vector<std::string>{"show file:///top", "open /"}), opener.calls);
  }
  {
    RecordingOpener opener(true);
    EXPECT_FALSE(OpenFileInFinder("", opener));
    // An empty path is refused before the opener is asked for anything.
    EXPECT_TRUE(opener.calls.empty());
  }
  {
    velna::testing::TempDir dir;
    // The current folder belongs to the whole process, so it is saved here and put back before the
    // remaining checks run.
    char* saved = getcwd(nullptr, 0);
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    RecordingOpener opener(false);
    EXPECT_TRUE(OpenFileInFinder("sub/file", opener));
    ASSERT_EQ(0, chdir(saved));
    free(saved);
    ASSERT_EQ(2u, opener.calls.size());
    EXPECT_EQ("open " + dir.path() + "/sub", opener.calls[1]);
  }
}

TEST(OSUtilsTest, SystemOpenerWithoutSessionBusFails) {
  velna::testing::TempDir dir;
  // Both variables point into the temporary folder, where no socket exists, so the opener cannot
  // reach the session bus of whoever runs the tests.
  velna::testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir.Path("no-bus"));
  velna::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  EXPECT_FALSE(SystemFileManagerOpener().ShowItem("file:///tmp"));
}

// The opener starts xdg-open on the folder only when the desktop has a
// handler of folders, and never waits for it: without one, xdg-open would
// fall back to the web browsers (here a stand-in that takes seconds, as a
// browser starting does) and nothing would show the folder, so the answer is
// false at once; with one, true at once, also when the handler takes long.
// Shell syntax in the folder's name stays text.
TEST(OSUtilsTest, SystemOpenerStartsXdgOpenOnlyWhenTheDesktopOpensFolders) {
  velna::testing::TempDir dir;
  // The name holds a blank, a semicolon, quotes and a command substitution that would create the
  // file "pwned" if a shell ever ran it.
  const std::string folder = dir.Path("My Downloads; $(echo x > '" + dir.Path("pwned") + "')");
  const std::string asked = dir.Path("asked");
  dir.WriteFile("bin/xdg-open",
                "#!/bin/sh\nprintf '%s' \"$1\" > '" + asked + ".part'\n/bin/mv '" + asked +
                    ".part' '" + asked + "'\nsleep 5\n",
                0755);
  velna::testing::ScopedEnv path("PATH", dir.Path("bin") + ":/usr/bin:/bin");
  struct Case {
    const char* what;
    bool folderHandler;
  };
  for (const Case& c : {Case{"nothing opens folders", false}, Case{"a file manager", true}}) {
    SCOPED_TRACE(c.what);
    // Removes the record of the case before, which would otherwise be taken for a new request.
    std::remove(asked.c_str());
    velna::testing::ScopedDesktopEnvironment desktop(
        dir.Path(c.folderHandler ? "desktop-with" : "desktop-without"), c.folderHandler);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c.folderHandler, SystemFileManagerOpener().OpenFolder(folder));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
    std::string opened;
    for (int i = 0; i < 200 && c.folderHandler && opened.empty(); ++i) {  // up to 10 s
      opened = velna::testing::ReadFile(asked);
      if (opened.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!c.folderHandler) {
      // Nothing should appear here; the pause gives a wrongly started xdg-open time to leave its
      // record.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      opened = velna::testing::ReadFile(asked);
    }
    EXPECT_EQ(c.folderHandler ? folder : "", opened);
  }
  struct stat info;
  // The file must not exist, which shows that the substitution in the folder's name was never run.
  EXPECT_NE(0, stat(dir.Path("pwned").c_str(), &info));

  // Without xdg-open nothing starts.
  velna::testing::ScopedDesktopEnvironment desktop(dir.Path("desktop-with"), true);
  // The shell itself is started by its full path and still runs; its search for xdg-open in this
  // PATH fails, and the exit code 127 becomes false.
  velna::testing::ScopedEnv emptyPath("PATH", dir.Path("nothing-here"));
  EXPECT_FALSE(SystemFileManagerOpener().OpenFolder(folder));
}

}  // namespace
}  // namespace VORERaruz::OSUtils
