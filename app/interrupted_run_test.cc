// Whole silent runs of the real executable that are interrupted: the user's
// process killed or stopped by a signal, a second install started while
// the first one works, and what each run leaves in the temporary folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "app/testsupport/installer_flow_testutil.h"
#include "foundation/base/scoped_fd.h"
#include "foundation/files/file_utils.h"
#include "foundation/files/run_folder.h"
#include "foundation/ipc/native_lock.h"
#include "foundation/ipc/system_level_mutex.h"
#include "foundation/system/sandbox_root.h"
#include "testing/child_process.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/semaphore_set.h"
#include "testing/temp_dir.h"
#include "ui/mediator/view_mediator_base.h"
#include "workflows/helper/helper_testutil.h"
#include "workflows/manager/workflow_manager.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::ElevatedCopies;
using velna::app::testing::InstallerFlowTest;
using velna::app::testing::WaitForProcessEnd;

constexpr const char* kLiveGuid = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";

// Marks each folder given as an argument in use (as a live run does) and
// keeps them until it is killed.
VELNA_TEST_CHILD(UseRunFolders) {
  std::vector<velna::ScopedFd> folders;
  for (const std::string& path : args) {
    folders.emplace_back(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folders.back() || !VORERaruz::MarkRunFolder(folders.back().get())) return 2;
  }
  std::printf("in use\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

// As another user: makes a set under the installation lock's key of the
// sandbox's temporary folder and leaves it taken, as anybody could under
// /tmp before the installer does.
VELNA_TEST_CHILD(PlantInstallationLock) {
  const int set = semget(
      ftok(VORERaruz::ReRootPath("/tmp").c_str(), WorkflowManager::kZepInstallationLockId), 1,
      IPC_CREAT | IPC_EXCL | 0600);
  if (set < 0) return 2;
  sembuf touch[2] = {{0, 1, 0}, {0, -1, 0}};
  if (semop(set, touch, 2) != 0) return 3;
  return 0;
}

// As another user: makes a set under the key of lock args[0] in the
// sandbox's temporary folder with args[2] semaphores, the first (the lock)
// at args[1], operates on it once and stays alive as other programs (a
// shell that prints "planted", then /bin/sleep, with the same process id)
// until it is killed.
VELNA_TEST_CHILD(PlantLockSet) {
  const int set = semget(ftok(VORERaruz::ReRootPath("/tmp").c_str(), std::stoi(args.at(0))),
                         std::stoi(args.at(2)), IPC_CREAT | IPC_EXCL | 0600);
  if (set < 0) return 2;
  if (semctl(set, 0, SETVAL, std::stoi(args.at(1))) != 0) return 3;
  sembuf touch[2] = {{0, 1, 0}, {0, -1, 0}};
  if (semop(set, touch, 2) != 0) return 4;
  // The other program says "planted" itself, once this one is gone.
  execl("/bin/sh", "sh", "-c", "echo planted; exec sleep 600", static_cast<char*>(nullptr));
  return 5;
}

// As a user: sets the lock semaphore (the first) of the set under the key
// of lock args[0] to args[1].
VELNA_TEST_CHILD(SetLockValue) {
  const int set =
      semget(ftok(VORERaruz::ReRootPath("/tmp").c_str(), std::stoi(args.at(0))), 0, 0);
  return set >= 0 && semctl(set, 0, SETVAL, std::stoi(args.at(1))) == 0 ? 0 : 2;
}

// As a user: whether that user's run finds the installation lock taken.
VELNA_TEST_CHILD(ProbeInstallationLock) {
  printf(
      "locked=%d\n",
      VORERaruz::SystemLevelMutex::IsLocked(WorkflowManager::kZepInstallationLockId) ? 1 : 0);
  return 0;
}

// As a user: tries to take, give back and remove the lock of key args[0].
// Exit code: a bit for every attempt that was not refused.
VELNA_TEST_CHILD(TryTheRunsLock) {
  const int id = std::stoi(args.at(0));
  int leaks = 0;
  VORERaruz::SystemLevelMutex mutex(id);
  if (mutex.acquireLock()) leaks |= 1;
  if (!mutex.isLocked()) leaks |= 2;
  const int set = semget(ftok(VORERaruz::ReRootPath("/tmp").c_str(), id), 0, 0);
  if (set >= 0 && semctl(set, 0, SETVAL, 1) == 0) leaks |= 4;
  sembuf release = {0, 1, IPC_NOWAIT};
  if (set >= 0 && semop(set, &release, 1) == 0) leaks |= 8;
  if (set >= 0 && semctl(set, 0, IPC_RMID) == 0) leaks |= 16;
  return leaks;
}

// As a user: a run of the installer of that user's own that holds the
// lock of key args[0]. A process takes the lock as the installer does, then
// becomes the installer args[1] (in the mode of its elevated copy,
// connected to a channel of this process), keeping its process id and its
// hold. Prints "held <pid>" once it has connected; stays until it is killed.
VELNA_TEST_CHILD(HoldTheRunsLockAsTheInstaller) {
  MessageGateway gateway;
  if (!gateway.prepareChannel()) return 2;
  const pid_t run = fork();
  if (run == 0) {
    VORERaruz::SystemLevelMutex mutex(std::stoi(args.at(0)));
    if (!mutex.acquireLock()) _exit(3);
    const std::string pipe = "--pipename=" + gateway.getPipeName();
    execl(args.at(1).c_str(), "Install", pipe.c_str(), "--silent=1",
          static_cast<char*>(nullptr));
    _exit(4);
  }
  gateway.setPeerTimeoutMillis(60'000);
  if (run < 0 || !gateway.init(true)) return 5;
  printf("held %d\n", static_cast<int>(run));
  fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(5));
  return 0;
}

// Removes the set under `key` when the test ends, whatever it left.
class SetUnderKeyRemoved {
 public:
  explicit SetUnderKeyRemoved(key_t key) : key_(key) {}
  ~SetUnderKeyRemoved() {
    const int set = semget(key_, 0, 0);
    if (set >= 0) semctl(set, 0, IPC_RMID);
  }
  SetUnderKeyRemoved(const SetUnderKeyRemoved&) = delete;
  SetUnderKeyRemoved& operator=(const SetUnderKeyRemoved&) = delete;

 private:
  key_t key_;
};

// Another install: waits (at most two minutes) for the installation lock,
// then keeps it until it is killed.
VELNA_TEST_CHILD(TakeTheInstallationLockOnceFree) {
  VORERaruz::NativeLock lock(WorkflowManager::kZepInstallationLockId, 1,
                             VORERaruz::kLockTypeTemporary, nullptr, false);
  std::printf("waiting\n");
  std::fflush(stdout);
  if (!lock.acquireLock(std::chrono::minutes(2))) return 2;
  std::printf("held\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

bool InstallationLocked() {
  return VORERaruz::SystemLevelMutex::IsLocked(WorkflowManager::kZepInstallationLockId);
}

class InterruptedRunTest : public InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped()) return;
    (void)AddProductToMedia();
    SignIn();
  }

  std::vector<std::string> InstallArgs() const {
    return {"--silent=1", "--installDir=" + media_.Path("apps"), "--skipLaunch=true"};
  }

  std::unique_ptr<velna::testing::ChildProcess> StartInstall() const {
    return std::make_unique<velna::testing::ChildProcess>(media_.executable(), InstallArgs());
  }

  velna::testing::ChildResult Install() { return media_.Run(InstallArgs(), {}, 300'000); }

  // Starts a product install and waits until its elevated copy (the one
  // process started from a path that begins with `copyPath`, the media's
  // executable unless given) runs the library's install for the
  // `installs`-th time; false (with a failure) otherwise.
  bool StartInstallUntilTheCopyInstalls(std::unique_ptr<velna::testing::ChildProcess>& run,
                                        pid_t& copy, int installs = 1,
                                        const std::string& copyPath = "") {
    run = StartInstall();
    if (!WaitForJournal("|install|", installs)) {
      ADD_FAILURE() << "the install did not start\n" << media_.LogText();
      return false;
    }
    const std::vector<pid_t> copies =
        ElevatedCopies(copyPath.empty() ? media_.executable() : copyPath);
    if (copies.size() != 1) {
      ADD_FAILURE() << copies.size() << " elevated copies";
      return false;
    }
    copy = copies.front();
    return true;
  }

  // Sends SIGSTOP to `pid` and waits until it is stopped.
  static bool StopProcess(pid_t pid) {
    if (kill(pid, SIGSTOP) != 0) return false;
    for (int i = 0; i < 1000; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // The test user's name, the sandbox's "/tmp" and the options that run a
  // child as that user.
  struct TestUser {
    std::string name;
    std::string tmp;
    velna::testing::ChildOptions asUser;
  };

  // Opens the sandbox and its "/tmp" to every user, as "/" and "/tmp" are,
  // and fills `user`; without the test user, its name stays empty and
  // nothing is changed.
  void OpenToTheTestUser(TestUser& user) {
    user.name = velna::testing::TestUserName();
    if (user.name.empty()) return;
    ASSERT_EQ(0, chmod(media_.root().c_str(), 0755));
    user.tmp = media_.Path("tmp");
    velna::testing::MakeDirs(user.tmp);
    ASSERT_EQ(0, chmod(user.tmp.c_str(), 01777));
    user.asUser.runAsUser = user.name;
  }

  // How many lines of the library's journal hold `text`.
  int JournalLinesWith(const std::string& text) const {
    int found = 0;
    for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
      if (Contains(line, text)) ++found;
    }
    return found;
  }

  // While `first` installs in the library, a second root install ends with
  // 81 ("ZEP installation is going on") without entering it; `first` then
  // ends with its product, and neither run failed to let a lock go. The
  // first run's copy is stopped in the library until the second has ended,
  // however long that takes.
  void ExpectASecondInstallTurnedAway(velna::testing::ChildProcess& first) {
    const std::vector<pid_t> copies = ElevatedCopies(media_.executable());
    ASSERT_EQ(1u, copies.size()) << media_.LogText();
    velna::testing::ChildResult second;
    {
      struct Continued {
        pid_t pid;
        ~Continued() { kill(pid, SIGCONT); }
      } continued{copies.front()};
      ASSERT_TRUE(StopProcess(copies.front()));
      second = Install();
    }
    EXPECT_EQ(81, second.exitCode) << second.out << media_.LogText();
    EXPECT_TRUE(Contains(media_.LogText(), "ZEP installation is going on")) << media_.LogText();
    EXPECT_EQ(1, JournalLinesWith("|install|")) << "one install in the library at a time";
    velna::testing::ChildResult result = first.Wait(300'000);
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_FALSE(Contains(media_.LogText(), "Failed to release")) << media_.LogText();
    EXPECT_EQ(1, Status("1.0"));
  }

  // The install record and the product's files say the same.
  void ExpectRecordAgreesWithFiles() {
    const bool recorded = Status("1.0") == 1;
    EXPECT_EQ(recorded, std::filesystem::exists(media_.Path("apps/Velna Lab/bin/launch")));
    if (recorded) {
      EXPECT_EQ("#!/bin/sh\necho one\n", Launcher());
    }
  }

  // The folders of the temporary folder that a run makes for itself.
  std::vector<std::string> RunFolders() const {
    std::vector<std::string> found;
    for (const std::string& name : velna::testing::FolderEntries(media_.Path("tmp"))) {
      if (name.rfind("velna-pipe-", 0) == 0 || name.rfind("VelnaElevated-", 0) == 0 ||
          (name.size() == 43 && name[8] == '-' && name[36] == '-')) {
        found.push_back(name);
      }
    }
    return found;
  }

  // Starts a product install with the library's operation `operation` and
  // kills the user's process once its elevated copy installs; the copy goes
  // on as an orphan. `user` keeps the dead process, reaped at the end (its
  // output, which the copy shares, ends only with the copy).
  bool KillTheUserSideWhileTheCopyInstalls(const std::string& operation,
                                           std::unique_ptr<velna::testing::ChildProcess>& user,
                                           pid_t& copy) {
    Script(operation);
    if (!StartInstallUntilTheCopyInstalls(user, copy)) return false;
    user->Kill(SIGKILL);
    return WaitForProcessEnd(user->pid(), 60'000);
  }

  // The copy then starts through the helper tool, from a folder of its own.
  void InstallHelperTool() const {
    const std::string tools = media_.Path("usr/libexec/velna");
    velna::testing::MakeDirs(tools);
    const std::string tool = tools + "/com.velna.zep.installer.v2";
    std::filesystem::copy_file(VELNA_HELPER_TOOL, tool);
    ASSERT_EQ(0, chmod(tool.c_str(), 0755));
  }
};

// Another install waits for the installation lock while a silent uninstall
// removes the product, and takes it the moment the removal lets it go.
// Nothing of the uninstall that follows needs the lock: the run ends at once
// with 0 (no wait for the lock, no 81 after the product is gone).
TEST_F(InterruptedRunTest, AnUninstallWhoseLockAnotherInstallTakesAtItsEndEndsWithZero) {
  InstallFirstVersion();
  Script("<operation name=\"uninstall\" steps=\"50\" stepMillis=\"100\"/>");
  velna::testing::ChildProcess run(work_ + "/Install.app/Contents/MacOS/Install",
                                   {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0",
                                    "--productPlatform=linux-64", "--silent=1"});
  ASSERT_TRUE(WaitForJournal("|uninstall|")) << media_.LogText();
  ASSERT_TRUE(InstallationLocked());
  std::unique_ptr<velna::testing::ChildProcess> other =
      velna::testing::StartChild("TakeTheInstallationLockOnceFree", {});
  ASSERT_TRUE(other->WaitForOutput("waiting", 30'000)) << other->Wait(1000).err;
  ASSERT_TRUE(other->WaitForOutput("held", 60'000)) << media_.LogText();
  const auto taken = std::chrono::steady_clock::now();
  velna::testing::ChildResult result = run.Wait(60'000);
  EXPECT_EQ(result.exitCode, 0) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_LT(std::chrono::steady_clock::now() - taken, std::chrono::seconds(10));
  EXPECT_EQ(Rows("VLNA"), 0);
  other->Kill(SIGKILL);
  (void)other->Wait(30'000);
}

// The user's process killed while its elevated copy installs: the copy
// holds the installation lock for as long as it works, so a plain rerun is
// refused instead of installing beside it (and then losing its files to
// the copy's rollback). Here the library ignores the cancel for a while.
TEST_F(InterruptedRunTest, ARerunIsRefusedWhileTheOrphanedCopyStillWorks) {
  std::unique_ptr<velna::testing::ChildProcess> first;
  pid_t copy = 0;
  ASSERT_TRUE(KillTheUserSideWhileTheCopyInstalls(
      "<operation name=\"install\" steps=\"20000\" stepMillis=\"25\" hang=\"true\"/>", first,
      copy));
  // Nobody but the orphan can hold the lock now.
  EXPECT_TRUE(InstallationLocked());

  Script("");
  velna::testing::ChildResult rerun = Install();
  if (!WaitForProcessEnd(copy, 0)) {
    EXPECT_EQ(81, rerun.exitCode) << rerun.out << media_.LogText();
    EXPECT_TRUE(Contains(rerun.out, "Exit Code: 81")) << rerun.out;
    EXPECT_TRUE(Contains(media_.LogText(), "ZEP installation is going on"));
  }
  ASSERT_TRUE(WaitForProcessEnd(copy, 180'000));
  ExpectRecordAgreesWithFiles();
  EXPECT_FALSE(InstallationLocked());

  // Once the orphan has ended, a plain run installs the product.
  velna::testing::ChildResult last = Install();
  EXPECT_EQ(0, last.exitCode) << last.out << media_.LogText();
  EXPECT_EQ(1, Status("1.0"));
  ExpectRecordAgreesWithFiles();
}

// An elevated copy whose user's process dies cancels its operation at once
// (the library's install would take minutes) and ends.
TEST_F(InterruptedRunTest, ACopyWhoseUserSideDiesCancelsAtOnce) {
  std::unique_ptr<velna::testing::ChildProcess> run;
  pid_t copy = 0;
  ASSERT_TRUE(KillTheUserSideWhileTheCopyInstalls(
      "<operation name=\"install\" steps=\"20000\" stepMillis=\"25\"/>", run, copy));
  ASSERT_TRUE(WaitForProcessEnd(copy, 60'000)) << media_.LogText();
  EXPECT_TRUE(WaitForJournal("|cancel|")) << media_.LogText();
  EXPECT_NE(1, Status("1.0"));
  EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab")));
  EXPECT_FALSE(InstallationLocked());
}

// The first run has let the bootstrapper and LBS locks go (state 36) and is
// stopped before its product install: a second install must not start in
// that moment.
TEST_F(InterruptedRunTest, ASecondInstallWhileTheFirstHandsItsLocksOverIsRefused) {
  std::string logs;
  ASSERT_TRUE(
      VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserLogFolder, logs));
  velna::testing::MakeDirs(logs);
  std::ofstream(logs + "/tvh.debug") << "";
  Script("<operation name=\"install\" steps=\"400\" stepMillis=\"25\"/>");
  std::unique_ptr<velna::testing::ChildProcess> first = StartInstall();
  ASSERT_TRUE(media_.WaitForLogCount("Running state 18", 1, 120'000)) << media_.LogText();
  ASSERT_TRUE(StopProcess(first->pid()));
  velna::testing::ChildResult second = Install();
  first->Kill(SIGCONT);
  EXPECT_EQ(81, second.exitCode) << second.out << media_.LogText();
  EXPECT_TRUE(Contains(second.out, "Exit Code: 81")) << second.out;
  EXPECT_TRUE(Contains(media_.LogText(), "ZEP installation is going on"));

  velna::testing::ChildResult result = first->Wait(300'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(1, Status("1.0"));
  EXPECT_EQ(1, Rows("VLNA"));
  ExpectRecordAgreesWithFiles();
}

// SIGTERM and SIGINT cancel a silent run as the user's cancel does: the
// install is cancelled, the run says how it ended and where its log is, and
// it leaves nothing behind.
TEST_F(InterruptedRunTest, SigtermOrSigintOfASilentRunCancelsIt) {
  int cancels = 0;
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Script("<operation name=\"install\" steps=\"20000\" stepMillis=\"25\"/>");
    std::unique_ptr<velna::testing::ChildProcess> run;
    pid_t copy = 0;
    ASSERT_TRUE(StartInstallUntilTheCopyInstalls(run, copy, cancels + 1));
    run->Kill(signal);
    velna::testing::ChildResult result = run->Wait(120'000);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, result.exitCode) << result.out;
    EXPECT_TRUE(Contains(result.out, "The installer's log: " + media_.root())) << result.out;
    EXPECT_TRUE(Contains(result.out, "Exit Code: 99")) << result.out;
    EXPECT_TRUE(WaitForJournal("|cancel|", ++cancels)) << media_.LogText();
    EXPECT_TRUE(WaitForProcessEnd(copy, 60'000));
    EXPECT_NE(1, Status("1.0"));
    EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab")));
    EXPECT_FALSE(InstallationLocked());
    EXPECT_EQ(std::vector<std::string>{}, RunFolders());
  }
}

// A run whose work waits on something that nothing stops (here the
// elevated copy, frozen, never answers the cancel) still ends soon after the
// signal: once the bounded wait for its orderly end is over, it ends with
// the cancel's code, its log's path and its exit code line, and says so in
// its log.
TEST_F(InterruptedRunTest, ASignalEndsARunWhoseWorkNeverAnswers) {
  Script("<operation name=\"install\" steps=\"20000\" stepMillis=\"25\"/>");
  velna::testing::ChildOptions options;
  options.env["VELNA_SIGNAL_END_WAIT_MS"] = "1500";
  auto run = std::make_unique<velna::testing::ChildProcess>(media_.executable(), InstallArgs(),
                                                            options);
  ASSERT_TRUE(WaitForJournal("|install|")) << media_.LogText();
  const std::vector<pid_t> copies = ElevatedCopies(media_.executable());
  ASSERT_EQ(1u, copies.size());
  const pid_t copy = copies.front();
  ASSERT_TRUE(StopProcess(copy));
  const auto signalled = std::chrono::steady_clock::now();
  run->Kill(SIGTERM);
  const bool ended = WaitForProcessEnd(run->pid(), 60'000);
  const auto took = std::chrono::steady_clock::now() - signalled;
  // The copy, woken, finds its peer gone and ends by itself (it holds the
  // run's output open).
  (void)kill(copy, SIGCONT);
  EXPECT_TRUE(WaitForProcessEnd(copy, 60'000));
  if (!WaitForProcessEnd(copy, 0)) (void)kill(copy, SIGKILL);
  const velna::testing::ChildResult result = run->Wait(120'000);
  EXPECT_TRUE(ended);
  const std::string log = media_.LogText();
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, result.exitCode) << result.out << log;
  EXPECT_TRUE(Contains(result.out, "The installer's log: " + media_.root())) << result.out;
  EXPECT_TRUE(Contains(result.out, "Exit Code: 99")) << result.out;
  EXPECT_LT(took, std::chrono::seconds(8)) << log;
  EXPECT_TRUE(Contains(log, "Signal 15: the run is cancelled")) << log;
  EXPECT_TRUE(Contains(log,
                       "The run has not ended within 1500 ms of signal 15 or of its last "
                       "sign of work; it ends now with exit code 99"))
      << log;
  // The page's resources folder (<GUID>-XXXXXX) went with the run.
  for (const std::string& name : RunFolders()) {
    EXPECT_TRUE(name.rfind("velna-pipe-", 0) == 0 || name.rfind("VelnaElevated-", 0) == 0)
        << name;
  }
}

// SIGTERM or SIGINT that arrives while the library's work can still be
// stopped cancels the install (99, nothing installed); once the library has
// swapped the new tree in, or is about to, the work cannot be stopped any
// more: it finishes, and the run ends with 0, the product installed and
// recorded. The exit code always says what the machine holds. The library
// holds the install at its point until the cancel has reached it.
TEST_F(InterruptedRunTest, ACancelEndsWithTheCodeOfWhatTheInstallDid) {
  struct Case {
    const char* name;
    const char* operation;  // the paced steps, or (none) a hold at `heldAt`
    const char* heldAt;
    int signal;
    int exitCode;
  };
  const Case cases[] = {
      {"during the work", "<operation name=\"install\" steps=\"20000\" stepMillis=\"25\"/>",
       nullptr, SIGTERM, ViewMediatorBase::kExitCodeCancelled},
      // The library says it finished the work; the install database does not.
      {"with a finished report nothing backs",
       "<operation name=\"install\" steps=\"20000\" stepMillis=\"25\" reportsDone=\"true\"/>",
       nullptr, SIGTERM, ViewMediatorBase::kExitCodeCancelled},
      {"with the tree staged", nullptr, "staged", SIGTERM, 0},
      {"with the tree swapped in", nullptr, "swapped", SIGINT, 0},
  };
  int installs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.heldAt != nullptr) {
      HoldAt("install", c.heldAt);
    } else {
      Script(c.operation);
    }
    ++installs;
    std::unique_ptr<velna::testing::ChildProcess> run = StartInstall();
    ASSERT_TRUE(WaitForJournal("|install|", installs)) << media_.LogText();
    // The journal line at which the signal goes.
    ASSERT_TRUE(WaitForJournal(c.heldAt != nullptr ? std::string("pause|") + c.heldAt
                                                   : std::string("|install|")))
        << media_.LogText();
    run->Kill(c.signal);
    if (c.heldAt != nullptr) {
      ASSERT_TRUE(WaitForJournal("|cancel|", installs)) << media_.LogText();
      Release();
    }
    velna::testing::ChildResult result = run->Wait(120'000);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(c.exitCode))) << result.out;
    // The cancel reached the library every time.
    EXPECT_TRUE(WaitForJournal("|cancel|", installs)) << media_.LogText();
    const bool installed = c.exitCode == 0;
    EXPECT_EQ(installed, Status("1.0") == 1);
    EXPECT_EQ(installed, std::filesystem::exists(media_.Path("apps/Velna Lab/bin/launch")));
    ExpectRecordAgreesWithFiles();
    // The copy has let the installation lock go with its operation.
    for (int i = 0; i < 3000 && InstallationLocked(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(InstallationLocked());
  }
}

// SIGTERM while an install from the media has its stage open: the cancel
// stops the install before its swap, and nothing of its extraction stays
// beside the install folder (the media is there for the next run).
TEST_F(InterruptedRunTest, ACancelledInstallFromTheMediaLeavesNoStage) {
  HoldAt("install", "opened");
  std::unique_ptr<velna::testing::ChildProcess> run = StartInstall();
  ASSERT_TRUE(WaitForJournal("pause|opened")) << media_.LogText();
  run->Kill(SIGTERM);
  // The install goes on from its stage once the cancel has reached it.
  ASSERT_TRUE(WaitForJournal("|cancel|")) << media_.LogText();
  Release();
  velna::testing::ChildResult result = run->Wait(120'000);
  EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, result.exitCode)
      << result.out << media_.LogText();
  EXPECT_TRUE(WaitForJournal("|cancel|")) << media_.LogText();
  for (pid_t copy : ElevatedCopies(media_.executable()))
    EXPECT_TRUE(WaitForProcessEnd(copy, 60'000));
  EXPECT_NE(1, Status("1.0"));
  EXPECT_EQ(std::vector<std::string>{}, velna::testing::FolderEntries(media_.Path("apps")));
}

// An uninstall stopped by SIGTERM while its product is still recorded ends
// cancelled, even when the library's finished report says it did the work:
// only the install database showing the product gone makes it done.
TEST_F(InterruptedRunTest, AnUninstallCancelWithTheProductStillRecordedEndsCancelled) {
  InstallFirstVersion();
  Script(
      "<operation name=\"uninstall\" steps=\"20000\" stepMillis=\"25\" "
      "reportsDone=\"true\"/>");
  velna::testing::ChildProcess run(work_ + "/Install.app/Contents/MacOS/Install",
                                   {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0",
                                    "--productPlatform=linux-64", "--silent=1"});
  ASSERT_TRUE(WaitForJournal("|uninstall|")) << media_.LogText();
  run.Kill(SIGTERM);
  velna::testing::ChildResult result = run.Wait(120'000);
  EXPECT_EQ(ViewMediatorBase::kExitCodeCancelled, result.exitCode)
      << result.out << media_.LogText();
  EXPECT_TRUE(WaitForJournal("|cancel|")) << media_.LogText();
  EXPECT_EQ(1, Status("1.0"));
  ExpectRecordAgreesWithFiles();
}

// The same for an update: SIGTERM once the new version is swapped in lets
// the update finish, and the run ends with 0 and the new version recorded.
TEST_F(InterruptedRunTest, SigtermAfterTheUpdateIsSwappedInEndsWithTheUpdate) {
  InstallFirstVersion();
  HoldAt("update", "swapped");
  std::vector<std::string> args = velna::app::testing::UpdateArguments();
  args.push_back("--silent=1");
  velna::testing::ChildProcess run(work_ + "/Install.app/Contents/MacOS/Install", args);
  ASSERT_TRUE(WaitForJournal("pause|swapped")) << media_.LogText();
  run.Kill(SIGTERM);
  ASSERT_TRUE(WaitForJournal("|cancel|")) << media_.LogText();
  Release();
  velna::testing::ChildResult result = run.Wait(120'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_TRUE(WaitForJournal("|cancel|")) << media_.LogText();
  EXPECT_EQ(1, Status("2.0"));
  EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
}

// A run killed with its elevated copy leaves its folders (the copy's, the
// page's resources, the channel's pipes); the next run removes them, but
// never the folders a live run uses, nor folders that are not run folders.
TEST_F(InterruptedRunTest, TheNextRunRemovesWhatAKilledRunLeftButNothingInUse) {
  InstallHelperTool();
  Script("<operation name=\"install\" steps=\"20000\" stepMillis=\"25\"/>");
  std::unique_ptr<velna::testing::ChildProcess> first;
  pid_t copy = 0;
  ASSERT_TRUE(
      StartInstallUntilTheCopyInstalls(first, copy, 1, media_.Path("tmp/VelnaElevated-")));
  ASSERT_GT(copy, 0);
  // Both are frozen before either dies: neither sees the other end and
  // tidies up in the moment between the two kills.
  ASSERT_TRUE(StopProcess(first->pid()));
  ASSERT_TRUE(StopProcess(copy));
  ASSERT_EQ(0, kill(copy, SIGKILL));
  first->Kill(SIGKILL);
  ASSERT_TRUE(WaitForProcessEnd(first->pid(), 60'000));
  ASSERT_TRUE(WaitForProcessEnd(copy, 60'000));
  const std::vector<std::string> left = RunFolders();
  ASSERT_EQ(3u, left.size()) << media_.LogText();

  // A live run's folders of the same kinds, and a folder of the page's kind
  // that is no run folder.
  const std::string tmp = media_.Path("tmp");
  const std::vector<std::string> live = {tmp + "/" + kLiveGuid + "-AbCdEf",
                                         tmp + "/velna-pipe-" + kLiveGuid,
                                         tmp + "/VelnaElevated-live01"};
  const std::string foreign = tmp + "/" + kLiveGuid + "-Other1";
  for (const std::string& folder : live) velna::testing::MakeDirs(folder);
  velna::testing::MakeDirs(foreign);
  for (const std::string& folder : live) ASSERT_EQ(0, chmod(folder.c_str(), 0700));
  ASSERT_EQ(0, chmod(foreign.c_str(), 0700));
  std::unique_ptr<velna::testing::ChildProcess> user =
      velna::testing::StartChild("UseRunFolders", live);
  ASSERT_TRUE(user->WaitForOutput("in use", 30'000)) << user->Wait(1000).err;

  Script("");
  velna::testing::ChildResult next = Install();
  EXPECT_EQ(0, next.exitCode) << next.out << media_.LogText();
  const std::vector<std::string> after = velna::testing::FolderEntries(tmp);
  for (const std::string& name : left) {
    EXPECT_EQ(after.end(), std::find(after.begin(), after.end(), name)) << name;
  }
  for (const std::string& folder : live) EXPECT_TRUE(std::filesystem::exists(folder)) << folder;
  EXPECT_TRUE(std::filesystem::exists(foreign));
  // The next run leaves nothing of its own either.
  std::vector<std::string> expected = {
      std::string(kLiveGuid) + "-AbCdEf", std::string(kLiveGuid) + "-Other1",
      "VelnaElevated-live01", std::string("velna-pipe-") + kLiveGuid};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, RunFolders());
  user->Kill(SIGKILL);
  (void)user->Wait(30'000);
}

}  // namespace

namespace {

// Another user's set under the installation lock's key (made before any
// installer ran) does not stop a root install: root does not trust it and
// makes its own; that user's own run still counts it as taken.
TEST_F(InterruptedRunTest, AnotherUsersSetUnderTheInstallationLocksKeyStopsNoRootInstall) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  const auto& [user, tmp, asUser] = testUser;
  ASSERT_EQ(0, velna::testing::RunChild("PlantInstallationLock", {}, asUser).exitCode);
  EXPECT_EQ("locked=1\n", velna::testing::RunChild("ProbeInstallationLock", {}, asUser).out);

  velna::testing::ChildResult result = Install();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_FALSE(Contains(media_.LogText(), "ZEP installation is going on"));
  EXPECT_EQ(1, Status("1.0"));
  ExpectRecordAgreesWithFiles();
  EXPECT_EQ("locked=0\n", velna::testing::RunChild("ProbeInstallationLock", {}, asUser).out);
}

// The run's three locks, with the number of semaphores of each one's set.
constexpr std::pair<int, int> kRunLocks[] = {{WorkflowManager::kBootstrapperLockId, 1},
                                             {WorkflowManager::kLBSLockId, 2},
                                             {WorkflowManager::kZepInstallationLockId, 2}};

constexpr const char* kNoStranger =
    "second test user velnatest2 missing (scripts/setup-test-env creates it)";

// As `stranger`, plants the set of each of the run's locks under its key,
// its lock at `value`, each planter staying alive as another program (until
// its object kills it).
void PlantTheRunsLocks(const std::string& stranger, int value,
                       std::vector<std::unique_ptr<velna::testing::ChildProcess>>& planters) {
  velna::testing::ChildOptions asStranger;
  asStranger.runAsUser = stranger;
  for (const auto& [id, semaphores] : kRunLocks) {
    planters.push_back(velna::testing::StartChild(
        "PlantLockSet", {std::to_string(id), std::to_string(value), std::to_string(semaphores)},
        asStranger));
    ASSERT_TRUE(planters.back()->WaitForOutput("planted")) << planters.back()->Wait(1000).err;
  }
}

// Another user (neither the console user nor the run's starter) plants the
// set of each of the run's locks under its public key and keeps each
// planting process alive as another program, its lock at 0 (taken). No
// root install is turned away by them, started directly or through pkexec
// by the test user: no run of the installer holds them, so the run
// replaces them; nothing of them or of the run stays.
TEST_F(InterruptedRunTest, LivePlantedSetsUnderTheLocksKeysTurnNoRootInstallAway) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  // A stranger to the runs: neither the console user nor a starter.
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << kNoStranger;
  struct passwd* starter = getpwnam(testUser.name.c_str());
  ASSERT_NE(nullptr, starter);
  const std::map<std::string, std::string> direct;
  const std::map<std::string, std::string> throughPkexec = {
      {"PKEXEC_UID", std::to_string(starter->pw_uid)}};
  for (const auto* route : {&direct, &throughPkexec}) {
    SCOPED_TRACE(route->empty() ? "direct" : "through pkexec");
    std::vector<std::unique_ptr<velna::testing::ChildProcess>> planters;
    ASSERT_NO_FATAL_FAILURE(PlantTheRunsLocks(stranger, 0, planters));
    velna::testing::ChildResult result = media_.Run(InstallArgs(), *route, 300'000);
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    const std::string log = media_.LogText();
    EXPECT_FALSE(Contains(log, "is held by")) << log;
    EXPECT_FALSE(Contains(log, "ZEP installation is going on")) << log;
    EXPECT_EQ(1, Status("1.0"));
    for (const auto& [id, semaphores] : kRunLocks) {
      EXPECT_LT(semget(ftok(testUser.tmp.c_str(), id), 0, 0), 0) << id << ": replaced, and "
                                                                 << "the run's own set went";
    }
  }
}

// Planted sets whose locks admit two (their planters alive): while one root
// install works in the install library, a second is turned away and never
// enters it; neither run fails to let a lock go, and the first ends with
// its product.
TEST_F(InterruptedRunTest, PlantedCountsOfTwoLetOneRootInstallIntoTheLibrary) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  // A stranger to the runs: neither the console user nor a starter.
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << kNoStranger;
  std::vector<std::unique_ptr<velna::testing::ChildProcess>> planters;
  ASSERT_NO_FATAL_FAILURE(PlantTheRunsLocks(stranger, 2, planters));

  Script("<operation name=\"install\" steps=\"400\" stepMillis=\"25\"/>");
  std::unique_ptr<velna::testing::ChildProcess> first = StartInstall();
  ASSERT_TRUE(WaitForJournal("|install|")) << media_.LogText();
  ExpectASecondInstallTurnedAway(*first);
}

// A root install that the test user started through pkexec: its sets are
// handed to that user, who can change them, and does: it frees the place
// of the installation lock while the run installs. Another root install
// is still turned away (root runs also hold their locks where only root
// can) and never enters the library; the first ends with its product.
TEST_F(InterruptedRunTest, ARootRunsLockHoldsWhateverItsStarterDoesToTheSet) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  struct passwd* starter = getpwnam(testUser.name.c_str());
  ASSERT_NE(nullptr, starter);
  Script("<operation name=\"install\" steps=\"400\" stepMillis=\"25\"/>");
  velna::testing::ChildOptions throughPkexec;
  throughPkexec.env["PKEXEC_UID"] = std::to_string(starter->pw_uid);
  velna::testing::ChildProcess first(media_.executable(), InstallArgs(), throughPkexec);
  ASSERT_TRUE(WaitForJournal("|install|")) << media_.LogText();
  const int id = WorkflowManager::kZepInstallationLockId;
  struct semid_ds ds {};
  ASSERT_TRUE(
      velna::testing::StatSemaphoreSet(semget(ftok(testUser.tmp.c_str(), id), 0, 0), &ds));
  EXPECT_EQ(starter->pw_uid, ds.sem_perm.uid);
  ASSERT_EQ(0,
            velna::testing::RunChild("SetLockValue", {std::to_string(id), "1"}, testUser.asUser)
                .exitCode);

  ExpectASecondInstallTurnedAway(first);
}

// A user's own run of the installer holds the bootstrapper lock (its
// process took it and became the installer, connected to that user's
// channel): a root run does not trust that user's set, and no root run
// holds the lock, so it replaces the set and installs, and names no other
// run. The two runs keep their work apart where it counts through the
// holds of their root copies. Nothing of the sets stays.
TEST_F(InterruptedRunTest, ARootRunReplacesTheSetOfAnotherUsersLiveRun) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  const auto& [user, tmp, asUser] = testUser;
  const int id = WorkflowManager::kBootstrapperLockId;
  const key_t key = ftok(tmp.c_str(), id);
  const SetUnderKeyRemoved removed(key);

  auto other = velna::testing::StartChild("HoldTheRunsLockAsTheInstaller",
                                          {std::to_string(id), media_.executable()}, asUser);
  ASSERT_TRUE(other->WaitForOutput("held ", 60'000)) << other->Wait(1000).err;
  const pid_t run = std::stoi(other->output().substr(other->output().find("held ") + 5));
  ASSERT_GE(semget(key, 0, 0), 0);
  velna::testing::ChildResult result = Install();
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_FALSE(Contains(media_.LogText(), "is held by")) << media_.LogText();
  EXPECT_EQ(1, Status("1.0"));
  EXPECT_LT(semget(key, 0, 0), 0) << "replaced, and the run's own set went with it";
  kill(run, SIGKILL);
  EXPECT_TRUE(WaitForProcessEnd(run, 60'000));
  other->Kill(SIGKILL);
  other->Wait();
}

// As another user: makes a set under the key of each of the run's locks
// whenever there is none, until the file args[0] exists (at most five
// minutes and 100000 sets).
VELNA_TEST_CHILD(RemakeTheRunsLockSets) {
  std::vector<key_t> keys;
  for (const auto& [id, semaphores] : kRunLocks) {
    keys.push_back(ftok(VORERaruz::ReRootPath("/tmp").c_str(), id));
  }
  return velna::testing::RemakeSetsUntil(keys, args.at(0), std::chrono::minutes(5), 100000);
}

// Three processes of another user (neither the console user nor a starter)
// make the set of each of the run's locks again whenever it is missing, so
// that each time a root run replaces one, another is there before the run
// can make its own. Neither a root install, nor the uninstall, nor the next
// install is turned away: each run holds the locks that it never gets a set
// for where only root can, and its log names the key and the user who made
// the set again.
TEST_F(InterruptedRunTest, LockSetsThatAStrangerMakesAgainAndAgainTurnNoRootRunAway) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << kNoStranger;
  struct passwd* account = getpwnam(stranger.c_str());
  ASSERT_NE(nullptr, account);
  velna::testing::ChildOptions asStranger;
  asStranger.runAsUser = stranger;
  velna::testing::SetRemakers remakers("RemakeTheRunsLockSets", 3, media_.Path("stop-remaking"),
                                       {}, asStranger);
  ASSERT_TRUE(remakers.started());

  const std::string owner =
      " was made again by " + stranger + " (uid " + std::to_string(account->pw_uid) + ")";
  // The lines that name a set made again (each checked), and no line of a
  // lock refused.
  auto namedInLog = [&] {
    int named = 0;
    for (const std::string& line : media_.LogLines()) {
      EXPECT_FALSE(Contains(line, "Failed to acquire")) << line;
      EXPECT_FALSE(Contains(line, "Failed to Acquire")) << line;
      EXPECT_FALSE(Contains(line, "is going on")) << line;
      EXPECT_FALSE(Contains(line, "is held by")) << line;
      if (!Contains(line, "was made again by")) continue;
      bool known = false;
      for (const auto& [id, semaphores] : kRunLocks) {
        char key[16];
        std::snprintf(key, sizeof key, "0x%08x",
                      static_cast<unsigned>(ftok(testUser.tmp.c_str(), id)));
        known = known || Contains(line, "Lock " + std::to_string(id) +
                                            ": its semaphore set (key " + key + ")" + owner);
      }
      EXPECT_TRUE(known) << line;
      ++named;
    }
    return named;
  };
  auto uninstall = [&] {
    velna::testing::ChildResult result =
        RunFromTemp({"--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0",
                     "--productPlatform=linux-64"});
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
    EXPECT_EQ(0, Rows("VLNA"));
  };
  auto install = [&] {
    velna::testing::ChildResult result = Install();
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_EQ(1, Status("1.0"));
    ExpectRecordAgreesWithFiles();
  };

  install();
  uninstall();
  install();
  // A run gets sets of its own now and then (more often while the
  // stranger's processes wait for a processor): the uninstall and the
  // install go on (at most four times more) until one run lost a set.
  for (int again = 0; again < 4 && namedInLog() == 0 && !HasFailure(); ++again) {
    uninstall();
    install();
  }
  EXPECT_GT(namedInLog(), 0) << "no run lost its sets to the stranger\n" << media_.LogText();
  EXPECT_GT(remakers.Stop(), 0) << "the sets were made again";
}

// A root install on a machine whose table of semaphore sets is full (a
// table of the test's own, in an IPC namespace that nothing else shares):
// no set can be made for the bootstrapper lock. The run ends with 89, not
// with 81, and its log names the full table, not another installation.
TEST_F(InterruptedRunTest, AFullTableOfSemaphoreSetsEndsARunWithItsOwnCode) {
  std::vector<std::string> args = {media_.executable()};
  for (const std::string& arg : InstallArgs()) args.push_back(arg);
  const velna::testing::ChildResult result = velna::testing::RunChild(
      velna::app::testing::kRunWithAFullTableOfSets, args, {}, 300'000);
  if (result.exitCode == velna::testing::kNoIpcNamespaceExitCode) GTEST_SKIP() << result.out;
  EXPECT_EQ(89, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 89")) << result.out;
  const std::string log = media_.LogText();
  EXPECT_TRUE(Contains(log, "the machine's table of semaphore sets is full")) << log;
  EXPECT_FALSE(Contains(log, "is going on")) << log;
  EXPECT_FALSE(Contains(log, "is held by")) << log;
  EXPECT_NE(1, Status("1.0"));
  EXPECT_EQ(0, JournalLinesWith("|install|")) << "the library was never asked";
}

// As another user: plants a set under the key of each of the run's locks
// (each taken, 0), and the planting process then ends as args[0] says
// ("stopped", "traced", "runs") with the program args[1]: see
// PlantSetsThenBecome.
VELNA_TEST_CHILD(PlantTheRunsLocksThenBecome) {
  std::vector<velna::testing::PlantedSet> sets;
  for (const auto& [id, semaphores] : kRunLocks) {
    sets.push_back({ftok(VORERaruz::ReRootPath("/tmp").c_str(), id), semaphores, 0});
  }
  using End = velna::testing::PlanterEnd;
  const End end = velna::testing::PlanterEndNamed(args.at(0));
  // A program that is stopped or traced never runs; the root program waits.
  const std::vector<std::string> programArgs =
      end == End::kRunsAs ? std::vector<std::string>{"600"} : std::vector<std::string>{};
  return velna::testing::PlantSetsThenBecome(sets, end, args.at(1), programArgs);
}

// Another user (neither the console user nor a starter) takes a set under
// each of the run's keys, and the same process then becomes a copy of the
// installer's program (the same bytes) that is stopped or held by ptrace at
// its exec, before any of the installer's code runs, or a setuid-root
// program that waits. That process lives, runs the installer's bytes or
// runs as root: none of it makes it a run. A root install replaces the sets
// and ends 0 with its product; nothing of the sets stays.
TEST_F(InterruptedRunTest,
       AStrangersProcessThatBecameTheInstallerOrARootProgramTurnsNoRootInstallAway) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  const std::string stranger = velna::testing::SecondTestUserName();
  if (stranger.empty()) GTEST_SKIP() << kNoStranger;
  velna::testing::ChildOptions asStranger;
  asStranger.runAsUser = stranger;
  // A copy of the installer's program, and a setuid-root program of the
  // test's own that waits.
  const velna::testing::PlanterPrograms programs =
      velna::testing::MakePlanterPrograms(media_.Path("programs"), media_.executable());
  const std::string& copy = programs.copy;
  const std::string& setuid = programs.setuidRoot;

  struct Case {
    const char* how;
    const std::string& program;
  };
  for (const Case& row : {Case{"stopped", copy}, Case{"traced", copy}, Case{"runs", setuid}}) {
    SCOPED_TRACE(row.how);
    if (row.program == setuid && !programs.setuidRuns) {
      GTEST_SKIP() << "the sandbox's volume ignores setuid bits: a root program is not "
                      "covered here";
    }
    velna::testing::ChildProcess planter(
        velna::testing::SelfExecutable(),
        {"--velna-child=PlantTheRunsLocksThenBecome", row.how, row.program}, asStranger);
    ASSERT_TRUE(planter.WaitForOutput("planted ", 60'000)) << planter.Wait(1000).exitCode;
    const velna::testing::PlantedProcess planted(planter);
    const pid_t holder = planted.pid();
    ASSERT_GT(holder, 0);
    EXPECT_TRUE(planted.Became(velna::testing::PlanterEndNamed(row.how))) << row.how;
    for (const auto& [id, semaphores] : kRunLocks) {
      ASSERT_EQ(holder, semctl(semget(ftok(testUser.tmp.c_str(), id), 0, 0), 0, GETPID)) << id;
    }

    velna::testing::ChildResult result = Install();
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    const std::string log = media_.LogText();
    EXPECT_FALSE(Contains(log, "is held by")) << log;
    EXPECT_FALSE(Contains(log, "ZEP installation is going on")) << log;
    EXPECT_EQ(1, Status("1.0"));
    for (const auto& [id, semaphores] : kRunLocks) {
      EXPECT_LT(semget(ftok(testUser.tmp.c_str(), id), 0, 0), 0)
          << id << ": replaced, and the run's own set went";
    }
  }
}

// A root run with a user at the screen: its locks are root's alone, so that
// user can neither take nor give back nor remove them, during the run or
// after it (the bootstrapper lock's set goes with the run).
TEST_F(InterruptedRunTest, TheUserAtTheScreenHasNoHandOnARootRunsLocks) {
  TestUser testUser;
  ASSERT_NO_FATAL_FAILURE(OpenToTheTestUser(testUser));
  if (testUser.name.empty()) GTEST_SKIP() << "test user velnatest missing";
  const auto& [user, tmp, asUser] = testUser;
  struct passwd* entry = getpwnam(user.c_str());
  ASSERT_NE(nullptr, entry);
  const std::string home = media_.Path("home/" + user);
  velna::testing::MakeDirs(home);
  ASSERT_EQ(0, chown(home.c_str(), entry->pw_uid, entry->pw_gid));
  ASSERT_EQ(0, chmod(home.c_str(), 0700));
  velna::testing::ScopedEnv console("VELNA_CONSOLE_USER", user);

  Script("<operation name=\"install\" steps=\"400\" stepMillis=\"25\"/>");
  std::unique_ptr<velna::testing::ChildProcess> run = StartInstall();
  ASSERT_TRUE(WaitForJournal("|install|")) << media_.LogText();
  const key_t key = ftok(tmp.c_str(), WorkflowManager::kZepInstallationLockId);
  struct semid_ds ds {};
  ASSERT_TRUE(velna::testing::StatSemaphoreSet(semget(key, 0, 0), &ds));
  EXPECT_EQ(0u, ds.sem_perm.uid);
  EXPECT_EQ(0u, ds.sem_perm.cuid);
  EXPECT_EQ(0600, ds.sem_perm.mode & 0777);
  EXPECT_EQ(0, velna::testing::RunChild(
                   "TryTheRunsLock", {std::to_string(WorkflowManager::kZepInstallationLockId)},
                   asUser)
                   .exitCode);

  velna::testing::ChildResult result = run->Wait(300'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_EQ(1, Status("1.0"));
  EXPECT_LT(semget(ftok(tmp.c_str(), WorkflowManager::kBootstrapperLockId), 0, 0), 0)
      << "no set of the run stays behind";
  EXPECT_LT(semget(key, 0, 0), 0);
}

}  // namespace
