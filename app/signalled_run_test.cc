// Whole silent runs signalled while the elevated copy does work that can no
// longer be stopped (a swap and its records, a removal, a third-party
// installer), for longer than the bound of the end after a signal; the
// signals of a terminal, which reach the user's process group but never the
// copy; and signals that reach the copy itself. The exit code always says
// what the install database and the files say.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/testsupport/installer_flow_testutil.h"
#include "testing/child_process.h"
#include "testing/mount_namespace.h"
#include "testing/temp_dir.h"
#include "ui/mediator/view_mediator_base.h"

namespace {

using velna::app::testing::Contains;
using velna::app::testing::ElevatedCopies;
using velna::app::testing::InstallerFlowTest;
using velna::app::testing::WaitForProcessEnd;

// Whether process `pid` is stopped (SIGSTOP) now.
bool IsStopped(pid_t pid) {
  const std::string fields = velna::testing::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = fields.rfind(')');
  return close != std::string::npos && close + 2 < fields.size() && fields[close + 2] == 'T';
}

// Stops process `pid` and waits until it is stopped: a signal sent after
// this waits for the process to go on (sent at once, it could be handled
// before the stop, being of a lower number).
bool Stop(pid_t pid) {
  return kill(pid, SIGSTOP) == 0 &&
         helper_testing::WaitUntil([pid] { return IsStopped(pid); }, 300'000);
}

// The bytes that wait, unread, in the pipe from which the elevated copy
// `pid` reads the user's process's requests (its "_OUT" FIFO); -1 when it
// cannot be looked at.
int UnreadRequestBytes(pid_t pid) {
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code unreadable;
    const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
    if (unreadable || target.size() < 4 || target.compare(target.size() - 4, 4, "_OUT") != 0) {
      continue;
    }
    // A reader of its own on the same pipe, which reads nothing.
    const int pipe = open(entry.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (pipe < 0) return -1;
    int bytes = -1;
    if (ioctl(pipe, FIONREAD, &bytes) != 0) bytes = -1;
    close(pipe);
    return bytes;
  }
  return -1;
}

// The bound of the end after a signal in these runs; a long step goes on
// for more than twice as long after the signal, and the copy's sign of life
// comes every second.
constexpr const char* kBound = "3000";
constexpr int kLongStepMillis = 7000;

enum class Operation { kInstall, kUpdate, kUninstall };

const char* NameOf(Operation operation) {
  switch (operation) {
    case Operation::kInstall:
      return "install";
    case Operation::kUpdate:
      return "update";
    default:
      return "uninstall";
  }
}

class SignalledRunTest : public InstallerFlowTest {
 protected:
  void SetUp() override {
    InstallerFlowTest::SetUp();
    if (IsSkipped()) return;
    SignIn();
  }

  // Brings the machine to where `operation` starts: VLNA 1.0 installed for
  // an update or an uninstall, nothing for an install. Forgets the journal.
  void Prepare(Operation operation) {
    if (!productInMedia_) (void)AddProductToMedia();
    productInMedia_ = true;
    Script("");
    for (const char* version : {"1.0", "2.0"}) {
      const bool wanted = operation != Operation::kInstall && std::string(version) == "1.0";
      if (Status(version) != 1 || wanted) continue;
      const velna::testing::ChildResult removed =
          RunFromTemp({"--uninstall=1", "--sapCode=VLNA",
                       std::string("--codexVersion=") + version, "--productPlatform=linux-64"});
      ASSERT_EQ(0, removed.exitCode) << removed.out << media_.LogText();
    }
    if (operation != Operation::kInstall && Status("1.0") != 1) InstallFirstVersion();
    std::filesystem::remove(media_.Path("journal"));
  }

  // Starts a silent run of `operation` with the short bound; with
  // `ownGroup` it leads a process group and session of its own, as a
  // terminal's shell starts it (through setsid(1), which execs it in place).
  // With `launch` an install asks the copy to launch the product once it
  // is installed.
  std::unique_ptr<velna::testing::ChildProcess> Run(Operation operation, bool ownGroup,
                                                    bool launch = false) const {
    std::string program = work_ + "/Install.app/Contents/MacOS/Install";
    std::vector<std::string> args;
    switch (operation) {
      case Operation::kInstall:
        program = media_.executable();
        args = {"--installDir=" + media_.Path("apps")};
        if (!launch) args.push_back("--skipLaunch=true");
        break;
      case Operation::kUpdate:
        args = velna::app::testing::UpdateArguments();
        break;
      case Operation::kUninstall:
        args = {"--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0",
                "--productPlatform=linux-64"};
        break;
    }
    args.push_back("--silent=1");
    if (ownGroup) {
      args.insert(args.begin(), program);
      program = "/usr/bin/setsid";
    }
    velna::testing::ChildOptions options;
    options.env["VELNA_SIGNAL_END_WAIT_MS"] = kBound;
    return std::make_unique<velna::testing::ChildProcess>(program, args, options);
  }

  // A silent install of the suite whose third-party installer runs
  // `fontsSetup`, returned once that installer has made the file `started`
  // (null, the failure reported, if it never does).
  std::unique_ptr<velna::testing::ChildProcess> RunSuiteUntilStarted(
      const std::string& fontsSetup, const std::string& started) {
    AddSuiteToMedia("#!/bin/sh\necho quartz\n", fontsSetup);
    velna::testing::ChildOptions options;
    options.env["VELNA_SIGNAL_END_WAIT_MS"] = kBound;
    auto run = std::make_unique<velna::testing::ChildProcess>(
        media_.executable(),
        std::vector<std::string>{"--silent=1", "--installDir=" + media_.Path("apps"),
                                 "--skipLaunch=true"},
        options);
    if (!helper_testing::WaitUntil([&] { return std::filesystem::exists(started); }, 300'000)) {
      ADD_FAILURE() << "the third-party installer did not start\n" << media_.LogText();
      return nullptr;
    }
    return run;
  }

  // The one elevated copy of the run, once it runs.
  pid_t Copy() const {
    const std::vector<pid_t> copies = ElevatedCopies(work_);
    std::vector<pid_t> all = ElevatedCopies(media_.executable());
    all.insert(all.end(), copies.begin(), copies.end());
    EXPECT_EQ(1u, all.size());
    return all.empty() ? 0 : all.front();
  }

  // The records and the files show `operation` done (`done`) or not begun.
  void ExpectRecords(Operation operation, bool done) {
    const bool removal = operation == Operation::kUninstall;
    const bool present = std::filesystem::exists(media_.Path("apps/Velna Lab/bin/launch"));
    if (removal) {
      EXPECT_EQ(done ? 0 : 1, Rows("VLNA")) << media_.LogText();
      EXPECT_EQ(!done, present);
      return;
    }
    if (operation == Operation::kUpdate) {
      EXPECT_EQ(done, Status("2.0") == 1) << media_.LogText();
      EXPECT_EQ(!done, Status("1.0") == 1);
      EXPECT_EQ(done ? "#!/bin/sh\necho two\n" : "#!/bin/sh\necho one\n", Launcher());
    } else {
      EXPECT_EQ(done, Status("1.0") == 1) << media_.LogText();
      EXPECT_EQ(done, present);
    }
  }

  // A signal at a step of the copy's that takes longer than the bound: to
  // the user's process, or (`terminal`) to the process group it leads, as a
  // terminal sends it.
  struct StepSignal {
    Operation operation;
    const char* point;
    int signal;
    bool terminal;
  };
  void SignalDuringALongStep(const StepSignal& c) {
    SCOPED_TRACE(std::string(NameOf(c.operation)) + " signal " + std::to_string(c.signal));
    Prepare(c.operation);
    HoldAt(NameOf(c.operation), c.point);
    std::unique_ptr<velna::testing::ChildProcess> run = Run(c.operation, c.terminal);
    ASSERT_TRUE(WaitForJournal(std::string("pause|") + c.point)) << media_.LogText();
    const pid_t copy = Copy();
    ASSERT_GT(copy, 0);
    if (c.terminal) {
      EXPECT_EQ(run->pid(), getpgid(run->pid()));
      EXPECT_NE(getsid(run->pid()), getsid(copy));
      ASSERT_EQ(0, kill(-run->pid(), c.signal));
    } else {
      run->Kill(c.signal);
    }
    // The step lasts this long after the signal, whenever the signal came.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLongStepMillis));
    Release();
    const velna::testing::ChildResult result = run->Wait(300'000);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
    EXPECT_FALSE(Contains(media_.LogText(), "The run has not ended within"));
    EXPECT_TRUE(WaitForProcessEnd(copy, 120'000));
    ExpectRecords(c.operation, true);
  }

  // The lines of the run log that hold `text`.
  int CountOf(const std::string& text) const {
    int count = 0;
    for (const std::string& line : media_.LogLines()) count += Contains(line, text) ? 1 : 0;
    return count;
  }

  // The copy's line once it has taken a signal (nothing new starts then).
  static constexpr const char* kCopyTookTheSignal = "Signal 15: the running work is cancelled";

  bool productInMedia_ = false;
};

// SIGTERM or SIGHUP while the copy swaps an install or update in, or
// removes the product, for longer than the bound: the run waits for the
// copy, which shows it lives, and ends with 0, the work done and recorded.
TEST_F(SignalledRunTest, ASignalDuringAStepLongerThanTheBoundEndsWithTheWorkDone) {
  const StepSignal cases[] = {{Operation::kInstall, "swapped", SIGTERM, false},
                              {Operation::kUninstall, "removing", SIGTERM, false},
                              {Operation::kUninstall, "removing", SIGHUP, false},
                              {Operation::kUpdate, "swapped", SIGTERM, false}};
  for (const StepSignal& c : cases) SignalDuringALongStep(c);
}

// Ctrl-C in a terminal (SIGINT to the foreground process group) and a
// closed terminal (SIGHUP to it) reach the user's process, which cancels in
// order, but never the copy, which runs in a session of its own: the work
// past its point of no return finishes and is recorded, and the run ends
// with 0.
TEST_F(SignalledRunTest, ATerminalsSignalsReachTheUserSideButNeverTheCopy) {
  const StepSignal cases[] = {{Operation::kUpdate, "swapped", SIGINT, true},
                              {Operation::kUninstall, "removing", SIGINT, true},
                              {Operation::kUpdate, "swapped", SIGHUP, true}};
  for (const StepSignal& c : cases) SignalDuringALongStep(c);
}

// A signal that reaches the copy itself counts as a cancel: once the new
// tree is swapped in, or the removal has begun, the work finishes and is
// recorded, and the run ends with 0; while the work can still be stopped,
// it stops, and the run ends with 99, the product as it was. What the run
// asks the copy after the work (the product's launch after an install, the
// desktop application's removal after an uninstall, where it is asked) is
// refused at once: the run ends in order without waiting for a copy that is
// ending, which then ends on the run's "quit", never through its own wait
// for it. The copy is stopped at its point (held there by the library, or
// in the midst of its paced steps) and takes the signal as it goes on; its
// user's process, waiting for the answer, is stopped too until the copy has
// taken the signal, so that it asks nothing before. A held step goes on
// only then.
TEST_F(SignalledRunTest, ASignalToTheCopyFinishesOrStopsItsWorkAsACancelDoes) {
  struct Case {
    const char* name;
    Operation operation;
    // Where the library holds the operation, or (none) its paced steps.
    const char* heldAt;
    int exitCode;
    // The request that follows the work and that the copy refuses.
    const char* refused;
  };
  const Case cases[] = {
      {"during the work", Operation::kUpdate, nullptr, ViewMediatorBase::kExitCodeCancelled,
       nullptr},
      {"with the tree swapped in", Operation::kUpdate, "swapped", 0, nullptr},
      {"with an install's tree swapped in, the launch to follow", Operation::kInstall,
       "swapped", 0, "launchNXProduct"},
      {"with the removal begun", Operation::kUninstall, "removing", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Prepare(c.operation);
    if (c.heldAt != nullptr) {
      HoldAt(NameOf(c.operation), c.heldAt);
    } else {
      Script(std::string("<operation name=\"") + NameOf(c.operation) +
             "\" steps=\"20000\" stepMillis=\"25\"/>");
    }
    std::unique_ptr<velna::testing::ChildProcess> run = Run(c.operation, false, true);
    // The copy works (the library's first call), and is known before its
    // step is reached.
    ASSERT_TRUE(WaitForJournal("qvim_")) << media_.LogText();
    const pid_t copy = Copy();
    ASSERT_GT(copy, 0);
    ASSERT_TRUE(WaitForJournal(c.heldAt != nullptr
                                   ? std::string("pause|") + c.heldAt
                                   : "|" + std::string(NameOf(c.operation)) + "|"))
        << media_.LogText();
    ASSERT_TRUE(Stop(copy));
    ASSERT_TRUE(Stop(run->pid()));
    const int taken = CountOf(kCopyTookTheSignal);
    ASSERT_EQ(0, kill(copy, SIGTERM));
    ASSERT_EQ(0, kill(copy, SIGCONT));
    const bool tookIt = media_.WaitForLogCount(kCopyTookTheSignal, taken + 1, 300'000);
    if (c.heldAt != nullptr) Release();
    run->Kill(SIGCONT);
    ASSERT_TRUE(tookIt) << media_.LogText();
    const velna::testing::ChildResult result = run->Wait(300'000);
    EXPECT_EQ(c.exitCode, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: " + std::to_string(c.exitCode))) << result.out;
    EXPECT_TRUE(WaitForProcessEnd(copy, 120'000));
    const std::string log = media_.LogText();
    EXPECT_TRUE(Contains(log, "Signal 15: the running work is cancelled"));
    if (c.refused != nullptr) {
      EXPECT_TRUE(Contains(
          log, std::string("Action ") + c.refused + " arrived after the signal; refused"))
          << log;
    }
    // The run ended before the copy's wait for its "quit" ran out, and the
    // copy's end was no failure of the run's.
    EXPECT_FALSE(Contains(log, "The user's process has not quit within")) << log;
    EXPECT_FALSE(Contains(log, "Failed to ReadPacket")) << log;
    EXPECT_FALSE(Contains(log, "The run has not ended within")) << log;
    ExpectRecords(c.operation, c.exitCode == 0);
  }
}

// A signal counts from the moment it reaches the copy, also when the copy
// reacts to it late (a loaded machine started its reaction 100 to 300 ms
// after the signal, and the user's process asks for the launch within
// milliseconds of the install's completion). Here the install has ended and
// its completion is out, the copy is stopped when the signal comes, and it
// goes on only once the user's process has asked for the launch: the launch
// is refused (as it arrives, or on its own thread when the copy reads it
// while the signal comes in), nothing is launched, and the run ends with 0,
// the product installed.
TEST_F(SignalledRunTest, ASignalThatTheCopyTakesLateStillLaunchesNothing) {
  Prepare(Operation::kInstall);
  HoldAt("install", "swapped");
  std::unique_ptr<velna::testing::ChildProcess> run = Run(Operation::kInstall, false, true);
  ASSERT_TRUE(WaitForJournal("qvim_")) << media_.LogText();
  const pid_t copy = Copy();
  ASSERT_GT(copy, 0);
  // The library holds the install at its point; the user's process, which
  // waits for the install's answer, is stopped: it asks for the launch only
  // when the test lets it.
  ASSERT_TRUE(WaitForJournal("pause|swapped")) << media_.LogText();
  ASSERT_TRUE(Stop(run->pid()));
  const char* kActionEnded = "The operation has ended; installation lock released";
  const int ended = CountOf(kActionEnded);
  Release();
  // The install's action has ended (the lock goes after its answer): its
  // completion waits for the user's process. Then the copy stops, and the
  // signal waits for it.
  const bool answered = media_.WaitForLogCount(kActionEnded, ended + 1, 300'000);
  const bool stopped = Stop(copy);
  ASSERT_EQ(0, kill(copy, SIGTERM));
  run->Kill(SIGCONT);
  // The user's process has asked for the launch: its request waits in the
  // copy's pipe.
  const bool asked =
      helper_testing::WaitUntil([&] { return UnreadRequestBytes(copy) > 0; }, 300'000);
  ASSERT_EQ(0, kill(copy, SIGCONT));
  ASSERT_TRUE(answered) << media_.LogText();
  ASSERT_TRUE(stopped);
  ASSERT_TRUE(asked);
  const velna::testing::ChildResult result = run->Wait(300'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_TRUE(WaitForProcessEnd(copy, 120'000));
  const std::string log = media_.LogText();
  // Refused as it arrived, or on its thread if it came in with the signal.
  EXPECT_TRUE(Contains(log, "refused the request (nxLaunchError); the run's work is done"))
      << log;
  for (const std::string& line : helper_testing::JournalLines(media_.Path("journal"))) {
    EXPECT_FALSE(Contains(line, "launchApp")) << line;
  }
  EXPECT_FALSE(Contains(log, "The user's process has not quit within")) << log;
  EXPECT_FALSE(Contains(log, "Failed to ReadPacket")) << log;
  EXPECT_FALSE(Contains(log, "The run has not ended within")) << log;
  ExpectRecords(Operation::kInstall, true);
}

// A copy stopped (SIGSTOP) where its work can no longer be stopped ends the
// run through the bound: between an update's swap and its records (the
// product's stage recorded, 1.0 still recorded), or in an uninstall's
// removal (the folder moved aside, the row marked). The records cannot
// tell how such work ends: 1, never 99 or 0. The copy, in a session of its
// own, is not ended with its user's process group: continued, it finishes
// the work and records it.
TEST_F(SignalledRunTest, AStoppedCopyEndsTheRunByItsRecordsAndFinishesOnceContinued) {
  struct Case {
    Operation operation;
    const char* point;
  };
  const Case cases[] = {{Operation::kUpdate, "swapped"}, {Operation::kUninstall, "removing"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(NameOf(c.operation));
    Prepare(c.operation);
    HoldAt(NameOf(c.operation), c.point);
    std::unique_ptr<velna::testing::ChildProcess> run = Run(c.operation, true);
    ASSERT_TRUE(WaitForJournal(std::string("pause|") + c.point)) << media_.LogText();
    const pid_t copy = Copy();
    ASSERT_GT(copy, 0);
    ASSERT_TRUE(Stop(copy));
    run->Kill(SIGTERM);
    // The user's process ends (its output, which the copy shares, ends only
    // with the copy), and its process group with it.
    EXPECT_TRUE(WaitForProcessEnd(run->pid(), 120'000));
    if (c.operation == Operation::kUpdate) {
      EXPECT_EQ(1, Status("1.0"));
      EXPECT_EQ(1, Rows("VLNA", "nxim_stage_info"));
    } else {
      EXPECT_EQ(1, Rows("VLNA"));
      EXPECT_FALSE(std::filesystem::exists(media_.Path("apps/Velna Lab/bin/launch")));
    }
    ASSERT_EQ(0, kill(copy, SIGCONT));
    Release();
    EXPECT_TRUE(WaitForProcessEnd(copy, 120'000));
    const velna::testing::ChildResult result = run->Wait(120'000);
    EXPECT_EQ(1, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 1")) << result.out;
    EXPECT_TRUE(
        Contains(media_.LogText(), "The run has not ended within 3000 ms of signal 15"));
    EXPECT_TRUE(Contains(media_.LogText(), "it cannot tell where the operation stands"));
    ExpectRecords(c.operation, true);
  }
}

// A suite whose third-party installer takes longer than the bound: a
// signal while it runs lets it finish, and the run ends with 0, every
// product installed and recorded.
TEST_F(SignalledRunTest, ASignalWhileASlowThirdPartyInstallerRunsWaitsForIt) {
  const std::string started = media_.Path("fonts-started");
  const std::unique_ptr<velna::testing::ChildProcess> run = RunSuiteUntilStarted(
      "#!/bin/sh\n: > \"" + started + "\"\nsleep 7\nmkdir -p \"$1/Velna Fonts\" " +
          "&& echo fonts > \"$1/Velna Fonts/fonts.txt\"\n",
      started);
  ASSERT_NE(nullptr, run);
  run->Kill(SIGTERM);
  const velna::testing::ChildResult result = run->Wait(300'000);
  EXPECT_EQ(0, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 0")) << result.out;
  EXPECT_EQ("fonts\n", velna::testing::ReadFile(media_.Path("apps/Velna Fonts/fonts.txt")));
  EXPECT_EQ(1, Rows("QRTZ"));
  EXPECT_EQ(1, Rows("VLNA"));
}

// A signal while the work goes on past what the cancel can stop, work
// that then fails, ends the run with that failure's code as without the
// signal, never with 99, which says that nothing changed: an update whose
// new version is swapped in and whose records cannot be written (the
// install database is read-only: 160, 2.0 on disk and 1.0 recorded),
// signalled at the copy or at the user's side.
TEST_F(SignalledRunTest, WorkThatWentOnAfterTheSignalAndFailedEndsTheRunWithItsFailure) {
  const std::string database = media_.Path("var/lib/Velna/caps/nxruv.db");
  for (const bool toCopy : {true, false}) {
    SCOPED_TRACE(toCopy ? "update, to the copy" : "update, to the user's side");
    Prepare(Operation::kUpdate);
    HoldAt("update", "swapped");
    std::unique_ptr<velna::testing::ChildProcess> run = Run(Operation::kUpdate, false);
    ASSERT_TRUE(WaitForJournal("pause|swapped")) << media_.LogText();
    const pid_t copy = Copy();
    ASSERT_GT(copy, 0);
    std::string why;
    if (!velna::testing::SetImmutable(database, true, why)) {
      Release();
      (void)run->Wait(300'000);
      GTEST_SKIP() << "the install database cannot be made read-only here: " << why;
    }
    if (toCopy) {
      ASSERT_EQ(0, kill(copy, SIGTERM));
    } else {
      run->Kill(SIGTERM);
    }
    // The cancel has reached the library, which goes on with the records.
    const bool cancelled = WaitForJournal("|cancel|");
    Release();
    const velna::testing::ChildResult result = run->Wait(300'000);
    EXPECT_TRUE(velna::testing::SetImmutable(database, false, why)) << why;
    ASSERT_TRUE(cancelled) << media_.LogText();
    EXPECT_EQ(160, result.exitCode) << result.out << media_.LogText();
    EXPECT_TRUE(Contains(result.out, "Exit Code: 160")) << result.out;
    EXPECT_TRUE(WaitForProcessEnd(copy, 120'000));
    EXPECT_EQ(1, Status("1.0"));
    EXPECT_EQ("#!/bin/sh\necho two\n", Launcher());
    EXPECT_FALSE(
        Contains(media_.LogText(), "The signal stopped the operation before it changed"));
    // The next run settles what the update left (here: an uninstall of the
    // version it finds in place).
    Script("");
    const velna::testing::ChildResult removed =
        RunFromTemp({"--uninstall=1", "--sapCode=VLNA", "--codexVersion=1.0",
                     "--productPlatform=linux-64"});
    EXPECT_EQ(0, removed.exitCode) << removed.out << media_.LogText();
  }
}

// A suite's third-party installer runs to its end whatever the cancel: one
// that exits with 3 after a signal to the user's side ends the run with 3,
// as it does after a signal to the copy or without a signal.
TEST_F(SignalledRunTest, AThirdPartyInstallerThatFailsAfterTheSignalEndsTheRunWithItsCode) {
  const std::string started = media_.Path("fonts-started");
  const std::string go = media_.Path("fonts-go");
  const std::unique_ptr<velna::testing::ChildProcess> run =
      RunSuiteUntilStarted("#!/bin/sh\n: > \"" + started + "\"\nwhile [ ! -e \"" + go +
                               "\" ]; do sleep 0.05; done\nexit 3\n",
                           started);
  ASSERT_NE(nullptr, run);
  const int cancelled = CountOf("Signal 15: the run is cancelled");
  run->Kill(SIGTERM);
  const bool tookIt = media_.WaitForLogCount("Signal 15: the run is cancelled", cancelled + 1);
  std::ofstream(go) << "go\n";
  const velna::testing::ChildResult result = run->Wait(300'000);
  ASSERT_TRUE(tookIt) << media_.LogText();
  EXPECT_EQ(3, result.exitCode) << result.out << media_.LogText();
  EXPECT_TRUE(Contains(result.out, "Exit Code: 3")) << result.out;
}

}  // namespace
