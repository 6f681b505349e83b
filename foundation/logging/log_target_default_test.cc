/*
 * Checks the log file target from the format of one line up to two processes of different users
 * writing one file. A typical test opens a sandbox and a temporary folder, sets the log file,
 * registers the target with LoggingCore, logs, unregisters and then reads the lines back. Cases
 * that need a second process start one of the child procedures defined here, which report progress
 * on their output or through their exit code. The tests on file ownership need root and a test
 * user and are skipped otherwise.
 */
#include "foundation/logging/log_target_default.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging/log_target_default_testutil.h"
#include "foundation/logging/log_utils.h"
#include "foundation/logging/logger.h"
#include "foundation/logging/logging_core.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zizi {
namespace {

using namespace std::chrono_literals;
using testutil::ReadLogLines;
using testutil::SplitLogLine;
using velna::testing::ChildOptions;
using velna::testing::ScopedEnv;
using velna::testing::ScopedSandboxRoot;
using velna::testing::StartChild;
using velna::testing::TempDir;

// Builds the expected stamp apart from the target's own code but with the same local time zone and
// locale, so the comparison holds on differently set up machines. 1765275308123 ends in ":123".
std::string TimeStamp(uint64_t millis) {
  const time_t seconds = static_cast<time_t>(millis / 1000);
  struct tm local {};
  localtime_r(&seconds, &local);
  char buffer[64];
  strftime(buffer, sizeof buffer, "%x %X", &local);
  char withMillis[80];
  snprintf(withMillis, sizeof withMillis, "%s:%.3d", buffer, static_cast<int>(millis % 1000));
  return withMillis;
}

// Writes one line straight to a target, as the core would.
void Write(LogTargetDefault& target, int level, const char* tag, const char* detail,
           const char* format, ...) __attribute__((format(printf, 5, 6)));
// Calls writeLog directly with time 0, which means now, and with locking on. The session, domain,
// sub-domain and component are fixed, so the tests vary just level, tag, detail and message.
void Write(LogTargetDefault& target, int level, const char* tag, const char* detail,
           const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  target.writeLog(level, "77", "Bootstrapper", "Sub", "Comp", tag, detail, format, &arguments,
                  0, true);
  va_end(arguments);
}

TEST(LogTargetDefaultTest, LineHasElevenFieldsInOrder) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  LogTargetDefault target("FormatTest");
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));

  // A fixed time makes the first field predictable; the other lines are stamped with the current
  // time.
  const uint64_t when = 1765275308123ULL;
  va_list* none = nullptr;
  target.writeLog(30, "4242", "Bootstrapper", "Sub", "WorkflowManager", nullptr, nullptr,
                  "fixed time", none, when, true);
  Logger logger("FormatTest", "99", "Bootstrapper", "", "ApplicationContext");
  logger.error("InitError", "code %d", 7);
  // No arguments follow the text here, so "%d" has to reach the file unexpanded.
  LoggingCore::getInstance().log("FormatTest", 30, "99", "D", "S", "C", "", "", "kept %d as is",
                                 0);
  // 35 lies between the named levels and is expected to be labelled [ALL].
  logger.log(35, nullptr, "detail", "odd level");
  logger.info("%s", std::string(5000, 'x').c_str());
  // Six calls are made but five lines are expected, because debug (20) is below the target's info
  // level (30).
  logger.debug("below the level");
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));

  const auto lines = ReadLogLines(dir.Path("NX.log"));
  ASSERT_EQ(5u, lines.size());
  const std::string tid = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  const std::string euid = std::to_string(geteuid());

  const auto first = SplitLogLine(lines[0]);
  // The null tag and detail come out as two empty fields rather than moving the thread id forward.
  const std::vector<std::string> expected = {TimeStamp(when),
                                             "[INFO]",
                                             "4242",
                                             "Bootstrapper",
                                             "Sub",
                                             "WorkflowManager",
                                             "",
                                             "",
                                             tid,
                                             euid,
                                             "fixed time"};
  EXPECT_EQ(expected, first);

  const auto second = SplitLogLine(lines[1]);
  ASSERT_EQ(11u, second.size());
  EXPECT_EQ("[ERROR]", second[1]);
  EXPECT_EQ("99", second[2]);
  EXPECT_EQ("", second[4]);
  EXPECT_EQ("ApplicationContext", second[5]);
  EXPECT_EQ("InitError", second[6]);
  EXPECT_EQ("", second[7]);
  EXPECT_EQ("code 7", second[10]);
  // The stamp ends in a colon and three digits, so the colon is fourth from the end whatever the
  // locale makes of the date.
  EXPECT_EQ(':', second[0][second[0].size() - 4]);

  EXPECT_EQ("kept %d as is", SplitLogLine(lines[2])[10]);
  const auto odd = SplitLogLine(lines[3]);
  EXPECT_EQ("[ALL]", odd[1]);
  EXPECT_EQ("detail", odd[7]);
  EXPECT_EQ(4094u, SplitLogLine(lines[4])[10].size());  // cut to the buffer
}

TEST(LogTargetDefaultTest, WithoutAFileTheDefaultNameInTheLogFolderIsUsed) {
  ScopedSandboxRoot sandbox;
  // setLogFile is not called, so filePath_ is empty and onRegisterTarget falls back to
  // SetStreamPath with the default file name.
  LogTargetDefault target("DefaultFileTest");
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  Write(target, 30, "", "", "hello");
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  std::string folder;
  ASSERT_TRUE(getTempPath(folder));
  EXPECT_EQ(folder + "/ZIZI.log", target.getFilePath());
  EXPECT_EQ(1u, ReadLogLines(folder + "/ZIZI.log").size());
}

TEST(LogTargetDefaultTest, TokensAndCredentialsNeverReachTheFile) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  LogTargetDefault target("MaskTest");
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  // The token arrives as an argument, which shows that the expanded message is checked and not
  // just the format string.
  Write(target, 30, "", "", "token %s", "eyJhbGc.eyJzdWI.sig");
  // The prefix alone is no token; this line must pass unchanged, with its level kept.
  Write(target, 30, "", "", "eyJ but no second part");
  // One message carries an element in two spellings of its name and a command-line argument, so
  // masking has to go on after the first hit and ignore case.
  Write(target, 30, "", "", "%s",
        "<Password>a</Password> <password>b</password> --proxyPassword=c");
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));

  const auto lines = ReadLogLines(dir.Path("NX.log"));
  ASSERT_EQ(3u, lines.size());
  // The line was logged at 30 (info); the label changes together with the replaced text.
  EXPECT_EQ("[WARN]", SplitLogLine(lines[0])[1]);
  EXPECT_EQ("Found access/device token. Log skipped.", SplitLogLine(lines[0])[10]);
  EXPECT_EQ("eyJ but no second part", SplitLogLine(lines[1])[10]);
  EXPECT_EQ("<Password>****</Password> <password>****</password> --proxyPassword=****",
            SplitLogLine(lines[2])[10]);
}

TEST(LogTargetDefaultTest, MarkerFilesLowerTheLevel) {
  struct Case {
    std::vector<std::string> markers;
    int requested;
    int expected;
  };
  // A marker can lower the level but not raise it: "ZIZI.debug" turns 30 into 20 but leaves 10
  // alone. In the last row "tvh.trace" alone would give 10, yet the log's own debug marker decides
  // and gives 20.
  const Case cases[] = {
      {{}, 30, 30},
      {{"ZIZI.trace"}, 30, 10},
      {{"ZIZI.debug"}, 30, 20},
      {{"ZIZI.debug"}, 10, 10},
      {{"tvh.trace"}, 40, 10},
      {{"tvh.debug"}, 30, 20},
      {{"tvh.debug"}, 10, 10},
      {{"ZIZI.debug", "tvh.trace"}, 30, 20},  // the log's own marker wins
  };
  for (const Case& c : cases) {
    // A new sandbox per case keeps the markers of one row from affecting the next.
    ScopedSandboxRoot sandbox;
    std::string folder;
    ASSERT_TRUE(getTempPath(folder));
    for (const std::string& marker : c.markers) {
      FILE* file = fopen((folder + "/" + marker).c_str(), "w");
      ASSERT_NE(nullptr, file);
      fclose(file);
    }
    LogTargetDefault target("LevelTest");
    // The markers must exist before this call, since setLogLevel is where the requested level is
    // compared with them.
    target.setLogLevel(c.requested);
    EXPECT_EQ(c.expected, target.getLogLevel()) << c.markers.size() << " " << c.requested;
  }
}

TEST(LogTargetDefaultTest, BadNamesAndLinksAreRefusedOrReplaced) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  {
    LogTargetDefault target("NameTest");
    // A name with a folder part is refused, and the refusal lasts: registering the same target
    // afterwards fails as well.
    EXPECT_FALSE(target.setLogFile("sub/NX.log", dir.path().c_str()));
    EXPECT_FALSE(LoggingCore::getInstance().registerTarget(&target));
  }
  // A link in place of the log: replaced by a regular file, the victim kept.
  const std::string victim = dir.WriteFile("victim", "precious");
  // The link points to a file with known content, so a write that followed the link would show up
  // in the victim.
  ASSERT_EQ(0, symlink(victim.c_str(), dir.Path("NX.log").c_str()));
  {
    LogTargetDefault target("LinkTest");
    ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
    ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
    Write(target, 30, "", "", "line");
    ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  }
  struct stat st {};
  // lstat does not follow links, so a link left in place would fail the S_ISREG check below.
  ASSERT_EQ(0, lstat(dir.Path("NX.log").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ("precious", velna::testing::ReadFile(victim));
  EXPECT_EQ(1u, ReadLogLines(dir.Path("NX.log")).size());

  // Below a linked folder nothing is opened.
  ASSERT_EQ(0, symlink(dir.path().c_str(), dir.Path("linked").c_str()));
  LogTargetDefault target("LinkedFolderTest");
  // "linked" leads back to the temporary folder itself, so a file opened through it would appear
  // as Other.log there; the next check looks for it under the real path.
  EXPECT_FALSE(target.setLogFile("Other.log", dir.Path("linked").c_str()));
  EXPECT_FALSE(fileExistsAtPath(dir.Path("Other.log")));
}

TEST(LogTargetDefaultTest, RootCreatesTheDefaultFolderAndFileForTheConsoleUser) {
  const std::string user = velna::testing::TestUserName();
  if (user.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
  struct passwd* pw = getpwnam(user.c_str());
  ASSERT_NE(nullptr, pw);
  ScopedSandboxRoot sandbox;
  // Names the user who is to own the folders and the file although the test itself runs as root.
  ScopedEnv console("VELNA_CONSOLE_USER", user);

  LogTargetDefault target("OwnerTest");
  // A null folder selects the default one. The target is not registered in this test, so the file
  // checked below has to be created by setLogFile itself.
  ASSERT_TRUE(target.setLogFile("NXInstaller.log", nullptr));
  std::string folder;
  ASSERT_TRUE(getTempPath(folder));
  EXPECT_EQ(folder + "/Vorella/ZEP/NXInstaller.log", target.getFilePath());
  // Both levels are checked, because a parent folder left to root would be as wrong as the last
  // one.
  for (const std::string& path : {folder + "/Vorella", folder + "/Vorella/ZEP"}) {
    struct stat st {};
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_EQ(0755u, st.st_mode & 0777) << path;
    EXPECT_EQ(pw->pw_uid, st.st_uid) << path;
  }
  struct stat st {};
  ASSERT_EQ(0, lstat(target.getFilePath().c_str(), &st));
  EXPECT_EQ(0644u, st.st_mode & 0777);
  EXPECT_EQ(pw->pw_uid, st.st_uid);
  EXPECT_EQ(pw->pw_gid, st.st_gid);
}

// Holds the lock of the log file given as argument until killed.
VELNA_TEST_CHILD(LogHoldFileLock) {
  BinaryLock lock;
  // The same path and project id as the target's give the same lock. The exit codes tell a lock
  // that could not be made (2) from one that could not be taken (3).
  if (!lock.create(args.at(0), LogTargetDefault::kLockProjectId)) return 2;
  if (!lock.wait(5s)) return 3;
  // std::endl flushes, so the waiting parent sees the word at once and can rely on the lock being
  // held.
  std::cout << "held" << std::endl;
  std::this_thread::sleep_for(60s);
  return 0;
}

TEST(LogTargetDefaultTest, StuckLockDelaysWritersOnceByTheBoundAndLinesAreKept) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  LogTargetDefault target("StuckTest");
  // Short enough for a quick test, long enough to tell a full wait from no wait at the 400 ms mark
  // used below.
  target.setLockWaitBound(500ms);
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  // Started after registration, because registering takes the lock too, for its size check.
  auto holder = StartChild("LogHoldFileLock", {dir.Path("NX.log")});
  ASSERT_TRUE(holder->WaitForOutput("held"));

  // Below the level: dropped before the lock is looked at.
  auto start = std::chrono::steady_clock::now();
  Write(target, 20, "", "", "dropped");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);

  start = std::chrono::steady_clock::now();
  Write(target, 30, "", "", "first");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  // If each of these 20 lines waited the full 500 ms, they would need 10 s and miss the 5 s limit;
  // after the first time-out they must go through almost at once.
  for (int i = 0; i < 20; ++i) Write(target, 30, "", "", "more %d", i);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  holder->Kill(SIGKILL);
  holder->Wait();
  Write(target, 30, "", "", "after");
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  const auto lines = ReadLogLines(dir.Path("NX.log"));
  // "first", twenty times "more" and "after" make 22. "dropped" is missing because of its level,
  // and no line is lost for want of the lock.
  ASSERT_EQ(22u, lines.size());
  EXPECT_EQ("first", SplitLogLine(lines[0])[10]);
  EXPECT_EQ("after", SplitLogLine(lines[21])[10]);
}

TEST(LogTargetDefaultTest, HolderKilledDoesNotBlockTheNextWriter) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  LogTargetDefault target("KillTest");
  // The bound is twice the 10 s allowed below, so a lock still held by the dead process would make
  // the test fail instead of just slowing it.
  target.setLockWaitBound(20s);
  ASSERT_TRUE(target.setLogFile("NX.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&target));
  // Without an attached lock the write would be quick for the wrong reason and the timing would
  // prove nothing.
  ASSERT_TRUE(target.hasLock());
  auto holder = StartChild("LogHoldFileLock", {dir.Path("NX.log")});
  ASSERT_TRUE(holder->WaitForOutput("held"));
  holder->Kill(SIGKILL);
  // The holder must be gone before the clock starts.
  holder->Wait();

  const auto start = std::chrono::steady_clock::now();
  Write(target, 30, "", "", "free again");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&target));
  EXPECT_EQ(1u, ReadLogLines(dir.Path("NX.log")).size());
}

// Opens `folder`/shared.log as a log target, lets `write` log through it
// and closes it; the exit code of a child procedure (0 when all went well).
int WithSharedLog(const std::string& folder, const std::function<void(Logger&)>& write) {
  // A separate code per step (2 file, 3 registration, 4 unregistration) shows the parent where a
  // child failed.
  LogTargetDefault target("SharedWriter");
  if (!target.setLogFile("shared.log", folder.c_str())) return 2;
  if (!LoggingCore::getInstance().registerTarget(&target)) return 3;
  // The generated session id is the process id in text form; the two-process test relies on this
  // to tell whose line it reads.
  Logger logger("SharedWriter", LoggingCore::generateSessionId().c_str(), "Bootstrapper", "",
                "Writer");
  write(logger);
  if (!LoggingCore::getInstance().unregisterTarget(&target)) return 4;
  return 0;
}

// Writes args[1] lines to args[0]/shared.log, each naming its process.
VELNA_TEST_CHILD(LogWriteMany) {
  const int count = std::stoi(args.at(1));
  return WithSharedLog(args.at(0), [count](Logger& logger) {
    const std::string padding(120, 'p');
    for (int i = 0; i < count; ++i) {
      // The running number reveals lost or reordered lines, and the padding and closing "end"
      // reveal torn or mixed ones.
      logger.info("pid %d line %d %s end", static_cast<int>(getpid()), i, padding.c_str());
    }
  });
}

// Says on its output that it is about to open args[0]/shared.log, then
// opens it and writes one line.
VELNA_TEST_CHILD(LogOpenShared) {
  // Printed and flushed before the file is touched, since output to a pipe is buffered and the
  // parent times its change of owner by this word.
  std::printf("opening\n");
  std::fflush(stdout);
  return WithSharedLog(args.at(0), [](Logger& logger) { logger.info("the user's line"); });
}

// A folder "logs" in the home of the test user (the console user): where
// the processes of root and of the console user share one log.
class LogTargetSharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = velna::testing::TestUserName();
    // GTEST_SKIP leaves SetUp at once, and the test body is then not run.
    if (user_.empty() || geteuid() != 0) GTEST_SKIP() << "needs root and the test user";
    pw_ = getpwnam(user_.c_str());
    ASSERT_NE(nullptr, pw_);
    const std::string home = sandbox_.Path("home/" + user_);
    velna::testing::MakeDirs(home);
    ASSERT_EQ(0, chown(home.c_str(), pw_->pw_uid, pw_->pw_gid));
    folder_ = home + "/logs";
    ASSERT_EQ(0, mkdir(folder_.c_str(), 0755));
    // Root made the folder, so it has to be handed over before a process of the user can create
    // files in it.
    ASSERT_EQ(0, chown(folder_.c_str(), pw_->pw_uid, pw_->pw_gid));
  }

  std::string user_;
  // Points to storage owned by the C library; it must not be freed.
  struct passwd* pw_ = nullptr;
  ScopedSandboxRoot sandbox_;
  std::string folder_;
};

// The elevated copy creates the shared log as root and hands it to the
// console user a moment later; the user's process that comes in between
// still gets the file.
TEST_F(LogTargetSharedFileTest, ALogHandedToTheUserJustAfterItsCreationIsOpened) {
  const std::string log = folder_ + "/shared.log";
  FILE* created = fopen(log.c_str(), "w");
  ASSERT_NE(nullptr, created);
  fclose(created);
  ASSERT_EQ(0, chmod(log.c_str(), 0644));  // root's, not yet the user's

  // With mode 0644 and root as owner, the user's child may read the file but not append to it
  // until the chown below.
  ChildOptions asUser;
  asUser.runAsUser = user_;
  auto child = StartChild("LogOpenShared", {folder_}, asUser);
  ASSERT_TRUE(child->WaitForOutput("opening", 60'000));
  // Gives the child time to meet the file while it is still root's. An open that gave up at the
  // first refusal would end the child with a non-zero code.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(0, chown(log.c_str(), pw_->pw_uid, pw_->pw_gid));
  const auto result = child->Wait();
  ASSERT_EQ(0, result.exitCode) << result.err;
  const auto lines = ReadLogLines(log);
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("the user's line", SplitLogLine(lines[0]).back());
}

TEST_F(LogTargetSharedFileTest, TwoProcessesOfTwoUsersShareOneFileLineByLine) {
  constexpr int kLines = 3000;
  ChildOptions asRoot;
  asRoot.env["VELNA_CONSOLE_USER"] = user_;
  // Copied from asRoot, so both children get the same console user and differ just in the user
  // they run as.
  ChildOptions asUser = asRoot;
  asUser.runAsUser = user_;
  auto rootChild = StartChild("LogWriteMany", {folder_, std::to_string(kLines)}, asRoot);
  auto userChild = StartChild("LogWriteMany", {folder_, std::to_string(kLines)}, asUser);
  const auto rootResult = rootChild->Wait();
  const auto userResult = userChild->Wait();
  ASSERT_EQ(0, rootResult.exitCode) << rootResult.err;
  ASSERT_EQ(0, userResult.exitCode) << userResult.err;

  // Maps each child's process id to the effective uid its lines must carry, so a line with fields
  // from both writers is noticed.
  const std::map<std::string, std::string> euidOf = {
      {std::to_string(rootChild->pid()), "0"},
      {std::to_string(userChild->pid()), std::to_string(pw_->pw_uid)}};
  // Holds the next expected line number per process; operator[] starts it at 0. The two processes
  // may interleave freely, but the lines of one must come in order.
  std::map<std::string, int> next;
  const auto lines = ReadLogLines(folder_ + "/shared.log");
  // 6000 lines of less than 300 bytes stay under 2 MB, far below the 10 MiB limit for this level,
  // so rotation does not take lines away.
  ASSERT_EQ(2u * kLines, lines.size());
  const std::string tail(120, 'p');
  for (const std::string& line : lines) {
    const auto fields = SplitLogLine(line);
    ASSERT_EQ(11u, fields.size()) << line;
    const std::string& pid = fields[2];
    ASSERT_EQ(1u, euidOf.count(pid)) << line;
    EXPECT_EQ(euidOf.at(pid), fields[9]) << line;
    const std::string expected =
        "pid " + pid + " line " + std::to_string(next[pid]++) + " " + tail + " end";
    ASSERT_EQ(expected, fields[10]);
  }
  EXPECT_EQ(kLines, next[std::to_string(rootChild->pid())]);
  EXPECT_EQ(kLines, next[std::to_string(userChild->pid())]);

  struct stat st {};
  ASSERT_EQ(0, stat((folder_ + "/shared.log").c_str(), &st));
  EXPECT_EQ(pw_->pw_uid, st.st_uid);
  EXPECT_EQ(0644u, st.st_mode & 0777);
  // The last user removed the lock's semaphore set.
  const key_t key = ftok((folder_ + "/shared.log").c_str(), LogTargetDefault::kLockProjectId);
  // Without IPC_CREAT semget just looks for an existing set, so a negative result means that it is
  // gone.
  EXPECT_LT(semget(key, 0, 0), 0);
}

TEST(LogTargetDefaultTest, TargetsRegisterWhileOtherThreadsLog) {
  ScopedSandboxRoot sandbox;
  TempDir dir;
  LogTargetDefault main("BusyMain");
  ASSERT_TRUE(main.setLogFile("busy.log", dir.path().c_str()));
  ASSERT_TRUE(LoggingCore::getInstance().registerTarget(&main));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Four threads log to one target that stays and to one that comes and goes. Logging to a name
  // with no target at that moment has to be harmless.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&stop, t] {
      Logger logger("BusyMain", "1", "D", "", "Thread");
      Logger other("BusyOther", "1", "D", "", "Thread");
      int i = 0;
      while (!stop) {
        logger.info("thread %d line %d", t, i);
        other.info("thread %d line %d", t, i++);
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    // The target is destroyed at the end of each round, so after unregisterTarget returns no
    // logging thread may still be using it.
    auto extra = std::make_unique<LogTargetDefault>("BusyOther");
    ASSERT_TRUE(extra->setLogFile("other.log", dir.path().c_str()));
    ASSERT_TRUE(LoggingCore::getInstance().registerTarget(extra.get()));
    std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(extra.get()));
  }
  stop = true;
  // The threads refer to the local stop flag and log to main, so they are joined before main is
  // unregistered.
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(LoggingCore::getInstance().unregisterTarget(&main));
  // How many lines get written depends on timing, so the check is that each one read back is
  // whole.
  for (const auto& line : ReadLogLines(dir.Path("busy.log"))) {
    ASSERT_EQ(11u, SplitLogLine(line).size());
  }
}

}  // namespace
}  // namespace zizi
