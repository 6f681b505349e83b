/*
 * Tests launching, killing and URL opening against real processes: shells, copies of /bin/sleep
 * and small scripts in temporary folders. Programs report back through exit codes or through files
 * that the test then reads. The kill tests first wait until a child shows the expected path in
 * /proc, since matching depends on it. The opener is process-wide state, so the test that replaces
 * it restores the default at its end.
 */
#include "foundation/system/process_utils.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/file_utils.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "testing/util_log_recorder.h"

namespace VORERaruz {
namespace {

using velna::testing::ChildProcess;
using velna::testing::ReadFile;
using velna::testing::ScopedEnv;
using velna::testing::TempDir;

TEST(ProcessUtilsTest, LaunchWaitsForTheExitStatus) {
  VORERaruz::testing::UtilLogRecorder log;
  unsigned long ignored = 0;
  // 77 is a marker that none of the programs here returns, so it shows whether a call wrote
  // `exitCode`.
  unsigned long exitCode = 77;
  const int ignoredIn = 0;
  EXPECT_FALSE(ProcessUtils::LaunchProcess("/no/such/program", {}, ignored, true, exitCode,
                                           false, ignoredIn));
  EXPECT_FALSE(ProcessUtils::LaunchProcess("", {}, ignored, true, exitCode, false, ignoredIn));
  EXPECT_TRUE(log.LevelTextLines().empty());

  // Asking for the window to come to the front must not keep the program from starting or its
  // status from coming back.
  EXPECT_TRUE(ProcessUtils::LaunchProcess("/bin/sh", {"-c", "exit 3"}, ignored, true, exitCode,
                                          true, ignoredIn));
  EXPECT_EQ(3u, exitCode);
  EXPECT_TRUE(log.Contains("20|Launch Process at path /bin/sh"));
  EXPECT_TRUE(log.Contains("20|Launch Process With Arg 0 : -c"));
  EXPECT_TRUE(log.Contains("20|Launch Process With Arg 1 : exit 3"));
  EXPECT_TRUE(log.Contains("30|Launch Process With Task "));

  exitCode = 77;
  EXPECT_TRUE(ProcessUtils::LaunchProcess("/bin/sh", {"-c", "exit 5"}, ignored, false, exitCode,
                                          false, ignoredIn));
  // Without waiting, the program's 5 is not reported and the marker stays.
  EXPECT_EQ(77u, exitCode);

  // A file that cannot be executed is a failed launch.
  TempDir dir;
  // Mode 0644 has no execute bit: the file passes the existence check, and the failure comes from
  // posix_spawn.
  std::string notProgram = dir.WriteFile("data.txt", "x", 0644);
  EXPECT_FALSE(
      ProcessUtils::LaunchProcess(notProgram, {}, ignored, true, exitCode, false, ignoredIn));
}

// A program started in a session of its own leads that session and its
// process group; the caller's stay as they were.
TEST(ProcessUtilsTest, AProgramInASessionOfItsOwnLeadsIt) {
  velna::testing::TempDir dir;
  const std::string out = dir.Path("ids");
  EXPECT_FALSE(ProcessUtils::LaunchProcessInOwnSession("/no/such/program", {}));
  // In /proc/<pid>/stat field 1 is the pid, 5 the process group and 6 the session, so the echo
  // writes pid, session, group. The result is written to a ".part" file and renamed, so the loop
  // below cannot find a half-written file.
  ASSERT_TRUE(ProcessUtils::LaunchProcessInOwnSession(
      "/bin/sh", {"-c", "set -- $(cat /proc/$$/stat); echo $1 $6 $5 > " + out + ".part && mv " +
                            out + ".part " + out}));
  // The launch does not wait for the program, so the test polls for the file: 6000 rounds of 10
  // ms, about 60 seconds at most.
  for (int i = 0; i < 6000 && !std::filesystem::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::istringstream ids(velna::testing::ReadFile(out));
  pid_t pid = 0;
  pid_t session = 0;
  pid_t group = 0;
  ASSERT_TRUE(ids >> pid >> session >> group) << ids.str();
  EXPECT_EQ(pid, session);
  EXPECT_EQ(pid, group);
  EXPECT_NE(getsid(0), session);
}

TEST(ProcessUtilsTest, DeElevatedChildRunsAsTheConsoleUser) {
  std::string user = velna::testing::TestUserName();
  if (user.empty()) GTEST_SKIP() << "test user velnatest missing (scripts/setup-test-env)";
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  const uid_t uid = entry->pw_uid;
  const gid_t gid = entry->pw_gid;
  velna::testing::ScopedSandboxRoot sandbox;
  ScopedEnv console("VELNA_CONSOLE_USER", user);
  TempDir dir;
  // The child writes its report after dropping root, so the folder has to belong to that user.
  ASSERT_EQ(0, chown(dir.path().c_str(), uid, gid));
  std::string report = dir.Path("ids");
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  // After -c and the script, "sh" becomes $0 and the report path $1. The id calls print real and
  // effective uid, then real and effective gid; exit 3 shows that the status also comes through
  // the fork path.
  ASSERT_TRUE(ProcessUtils::LaunchProcessDeElevated(
      "/bin/sh",
      {"-c",
       "echo \"$(id -ru) $(id -u) $(id -rg) $(id -g) $HOME $USER $LOGNAME\" > \"$1\"; exit 3",
       "sh", report},
      ignored, true, exitCode, false));
  EXPECT_EQ(3u, exitCode);
  std::ostringstream expected;
  expected << uid << " " << uid << " " << gid << " " << gid << " " << sandbox.root() << "/home/"
           << user << " " << user << " " << user << "\n";
  EXPECT_EQ(expected.str(), ReadFile(report));
  // The caller keeps its own ids.
  EXPECT_EQ(0u, geteuid());
  EXPECT_EQ(0u, getuid());
}

TEST(ProcessUtilsTest, DeElevatedWithoutConsoleUserStartsNothing) {
  ScopedEnv console("VELNA_CONSOLE_USER", "no-such-user-velna");
  TempDir dir;
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(
      "/bin/sh", {"-c", "touch \"$1\"", "sh", dir.Path("ran")}, ignored, true, exitCode,
      false));
  // The script would have created this file, so its absence shows that nothing ran, not merely
  // that false was returned.
  EXPECT_FALSE(FileUtils::PathExists(dir.Path("ran")));
}

// Places a copy of the test binary, or of /bin/sleep, under `dir`.
std::string PlaceProgram(const TempDir& dir, const std::string& source,
                         const std::string& name) {
  velna::testing::MakeDirs(dir.Path("bin"));
  std::string target = dir.Path("bin/" + name);
  // A hard link is quick but cannot cross file systems; the copy covers that case. Either way the
  // program runs under a path of its own, which is what the kill filters look at.
  if (link(source.c_str(), target.c_str()) != 0) {
    EXPECT_TRUE(
        FileUtils::CopyFileFromSourceToDestination(source, target, false, false, false));
  }
  // /proc reports the resolved path, so the caller needs the canonical form to compare with it.
  std::string canonical;
  EXPECT_TRUE(FileUtils::getAbsoluteFilePath(target, canonical));
  return canonical;
}

// Waits (bounded) until the child has exec'd `program`.
bool WaitUntilRunning(const ChildProcess& child, const std::string& program) {
  // 1000 rounds of 10 ms bound the wait to about 10 seconds. A path that cannot be read yet just
  // means another round.
  for (int i = 0; i < 1000; ++i) {
    std::string path;
    if (getProcessNameFromPID(child.pid(), path) && path == program) return true;
    usleep(10'000);
  }
  return false;
}

VELNA_TEST_CHILD(KillOwnKind) {
  std::string failed;
  // With matchByPathOnly the empty name is ignored, and the prefix from the first argument alone
  // decides.
  int killed =
      ProcessUtils::KillAllProcessInstancesEx("", failed, args.at(0), true, "", nullptr);
  return killed;  // still alive to report it
}

TEST(ProcessUtilsTest, KillByPathPrefixSparesTheCaller) {
  TempDir dir;
  std::string sleeper = PlaceProgram(dir, "/bin/sleep", "velna-sleeper");
  ChildProcess first(sleeper, {"60"});
  ChildProcess second(sleeper, {"60"});
  ASSERT_TRUE(WaitUntilRunning(first, sleeper));
  ASSERT_TRUE(WaitUntilRunning(second, sleeper));
  // The killer runs from a copy in the same folder, so its own path matches the prefix as well. Of
  // three matching processes it must kill the two sleepers and survive to return 2.
  std::string self = PlaceProgram(dir, velna::testing::SelfExecutable(), "velna-self");
  std::string prefix = FileUtils::GetExistentParentDirectory(sleeper);
  ASSERT_TRUE(FileUtils::GetParentDirectory(prefix) && FileUtils::GetParentDirectory(prefix));
  ChildProcess killer(self, {"--velna-child=KillOwnKind", prefix + "/"});
  velna::testing::ChildResult result = killer.Wait();
  EXPECT_EQ(2, result.exitCode) << result.err;
  EXPECT_EQ(SIGKILL, first.Wait(10'000).signal);
  EXPECT_EQ(SIGKILL, second.Wait(10'000).signal);
}

TEST(ProcessUtilsTest, KillByNameAndOwner) {
  TempDir dir;
  std::string failed;
  // Matching by path with no prefix would select every process, so the call has to return 0 before
  // it looks at any.
  EXPECT_EQ(0, ProcessUtils::KillAllProcessInstancesEx("", failed, "", true, "", nullptr));

  // The pid in the name keeps test runs going on at the same time from killing each other's
  // sleepers.
  std::string name = "velna-kill-" + std::to_string(getpid());
  std::string sleeper = PlaceProgram(dir, "/bin/sleep", name);
  ChildProcess child(sleeper, {"60"});
  ASSERT_TRUE(WaitUntilRunning(child, sleeper));
  // Right prefix, wrong owner: both must hold.
  EXPECT_EQ(0, ProcessUtils::KillAllProcessInstancesEx(name, failed, dir.path(), false,
                                                       "no-such-owner", nullptr));
  // One extra letter must prevent the match: names are compared whole, not by prefix.
  EXPECT_EQ(
      0, ProcessUtils::KillAllProcessInstancesEx(name + "x", failed, "", false, "", nullptr));
  struct passwd* me = getpwuid(geteuid());
  ASSERT_NE(nullptr, me);
  EXPECT_EQ(1, ProcessUtils::KillAllProcessInstancesEx(name, failed, "", false, me->pw_name,
                                                       nullptr));
  EXPECT_EQ(SIGKILL, child.Wait(10'000).signal);
  // No kill failed, so `failed` was never written.
  EXPECT_EQ("", failed);
}

TEST(ProcessUtilsTest, ProcessNameFromPid) {
  // The old text shows that the function replaces the string on success; the call with -5 shows
  // that it clears it on failure.
  std::string out = "old";
  ASSERT_TRUE(getProcessNameFromPID(getpid(), out));
  std::string self;
  ASSERT_TRUE(FileUtils::getAbsoluteFilePath(velna::testing::SelfExecutable(), self));
  EXPECT_EQ(self, out);
  EXPECT_FALSE(getProcessNameFromPID(-5, out));
  EXPECT_EQ("", out);
  // 0x7ffffff0 is 2147483632, far above the largest pid Linux hands out (4194304), so no such
  // process can exist.
  EXPECT_FALSE(getProcessNameFromPID(0x7ffffff0, out));
}

TEST(ProcessUtilsTest, OpenUrlThroughTheOpener) {
  TempDir dir;
  std::string record = dir.Path("opened");
  // This opener appends its first argument as a line to `record`, which shows exactly what it was
  // given and how often it ran.
  std::string opener =
      dir.WriteFile("opener", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + record + "'\n", 0755);
  std::string failing = dir.WriteFile("failing", "#!/bin/sh\nexit 4\n", 0755);
  ProcessUtils::SetURLOpener(opener);
  struct {
    const char* url;
    bool tracking;
    bool ok;
    // Null when the opener must not run at all.
    const char* opened;
  } cases[] = {
      {"https://velna.example/a", true, true, "https://velna.example/a?mv=product&mv2=zepc"},
      {"https://velna.example/a?x=1", true, true,
       "https://velna.example/a?x=1&mv=product&mv2=zepc"},
      {"http://velna.example/a?", true, true, "http://velna.example/a?mv=product&mv2=zepc"},
      {"HTTP://velna.example/b", false, true, "HTTP://velna.example/b"},
      {"file:///etc/passwd", false, false, nullptr},
      {"javascript:alert(1)", true, false, nullptr},
      {"", false, false, nullptr},
  };
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(c.ok, ProcessUtils::OpenURL(c.url, c.tracking)) << c.url;
    if (c.opened) expected += std::string(c.opened) + "\n";
  }
  // Comparing the whole file also catches an opener that ran for a refused URL, as it would have
  // added a line.
  EXPECT_EQ(expected, ReadFile(record));

  // This opener starts but exits with 4, which has to count as failure; the next one cannot be
  // started at all.
  ProcessUtils::SetURLOpener(failing);
  EXPECT_FALSE(ProcessUtils::OpenURL("https://velna.example/", false));
  ProcessUtils::SetURLOpener(dir.Path("missing-opener"));
  EXPECT_FALSE(ProcessUtils::OpenURL("https://velna.example/", false));
  ProcessUtils::SetURLOpener("");
}

}  // namespace
}  // namespace VORERaruz
