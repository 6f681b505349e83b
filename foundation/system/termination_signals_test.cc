// Termination signals of real processes.
#include "foundation/system/termination_signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "testing/child_process.h"
#include "testing/small_stack.h"
#include "testing/temp_dir.h"

namespace {

// Registers the folder given as its argument for removal (and the second
// one, if any, which it then takes off the list again), then waits to be
// ended.
VELNA_TEST_CHILD(RemoveFolderOnSignal) {
  VORERaruz::RemoveFolderOnTerminationSignals(args.at(0));
  if (args.size() > 1) {
    VORERaruz::RemoveFolderOnTerminationSignals(args[1]);
    VORERaruz::ForgetFolderOnTerminationSignals(args[1]);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 0;
}

// Watches the signals with the folder of its argument registered; the
// first signal is reported, and ends the run in order (exit code 7) unless
// the second argument asks the report to take for ever ("slow"), or the run
// to go on regardless ("stuck", with an overdue call after 300 ms that ends
// the process with 9; "busy" first shows signs of life for 1.5 s;
// "absorbing" keeps every later signal and ends once the file named by the
// third argument exists; "held" reports the signal the watch has taken
// while the report waits for that file).
VELNA_TEST_CHILD(WatchSignals) {
  VORERaruz::RemoveFolderOnTerminationSignals(args.at(0));
  const std::string how = args.size() > 1 ? args[1] : "";
  std::atomic<bool> stop{false};
  std::atomic<bool> signalled{false};
  {
    std::function<void(int)> overdue;
    if (how == "stuck" || how == "busy") {
      overdue = [](int signal) {
        std::printf("overdue on %d\n", signal);
        std::fflush(stdout);
        _exit(9);
      };
    }
    VORERaruz::TerminationSignalWatch watch(
        [&](int signal) {
          std::printf("stopping on %d\n", signal);
          std::fflush(stdout);
          if (how == "slow") std::this_thread::sleep_for(std::chrono::minutes(2));
          while ((how == "absorbing" || how == "held") &&
                 !std::filesystem::exists(args.at(2))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          signalled.store(true);
          if (how.empty() || how == "absorbing" || how == "held") stop.store(true);
        },
        std::chrono::milliseconds(300), overdue,
        how == "absorbing" ? VORERaruz::TerminationSignalWatch::LaterSignals::kAbsorbed
                           : VORERaruz::TerminationSignalWatch::LaterSignals::kEndTheProcess);
    std::printf("ready\n");
    std::fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    for (int i = 0; i < 120'000 && !stop.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (how == "held" && !told && VORERaruz::TerminationSignalWatch::TakenSignal() != 0) {
        told = true;
        std::printf("taken %d, reported %d\n", VORERaruz::TerminationSignalWatch::TakenSignal(),
                    signalled.load() ? 1 : 0);
        std::fflush(stdout);
      }
      if (how == "busy" && signalled.load() &&
          std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500)) {
        watch.allowMore(std::chrono::milliseconds(300));
      }
    }
  }
  return stop.load() ? 7 : 1;
}

// Registers the folder args[0] and ends by a SIGTERM that a thread with a
// small stack (256 KiB) sends to itself, so that the handler's removal runs
// on that stack.
VELNA_TEST_CHILD(RemoveFolderOnASmallStack) {
  VORERaruz::RemoveFolderOnTerminationSignals(args.at(0));
  if (!velna::testing::RunOnStackOf(256 * 1024,
                                    [] { pthread_kill(pthread_self(), SIGTERM); })) {
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::minutes(2));
  return 3;
}

// Waits until process `pid` has no signal sent to it pending (each has been
// delivered to a handler); false after a minute.
bool NoSignalPending(pid_t pid) {
  for (int i = 0; i < 6000; ++i) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("ShdPnd:", 0) == 0 &&
          line.find_first_not_of("0 \t", 7) == std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Starts the child procedure `name` with `dir`'s folder "run" (holding a
// file) and `more` as its arguments, and waits until it is ready.
std::unique_ptr<velna::testing::ChildProcess> StartWithFolder(
    const velna::testing::TempDir& dir, const std::string& name,
    const std::vector<std::string>& more = {}) {
  dir.WriteFile("run/Install.app/Contents/MacOS/Install", "program");
  std::vector<std::string> args = {dir.Path("run")};
  args.insert(args.end(), more.begin(), more.end());
  std::unique_ptr<velna::testing::ChildProcess> child = velna::testing::StartChild(name, args);
  EXPECT_TRUE(child->WaitForOutput("ready", 30'000)) << child->Wait(1000).err;
  return child;
}

TEST(TerminationSignalsTest, ARegisteredFolderGoesBeforeTheSignalEndsTheProcess) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    velna::testing::TempDir dir;
    const std::string forgotten = dir.WriteFile("forgotten/file", "kept");
    std::unique_ptr<velna::testing::ChildProcess> child =
        StartWithFolder(dir, "RemoveFolderOnSignal", {dir.Path("forgotten")});
    child->Kill(signal);
    velna::testing::ChildResult result = child->Wait(60'000);
    EXPECT_EQ(signal, result.signal);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("run")));
    EXPECT_EQ("kept", velna::testing::ReadFile(forgotten));
  }
}

// The handler's removal goes only kRegisteredFolderDepth levels down, well
// within a small stack: a folder that deep stays with what it holds (here
// a chain of 600 folders, whose removal would need more than that stack),
// everything above it goes.
TEST(TerminationSignalsTest, TheHandlersRemovalStopsAtItsDepthBound) {
  velna::testing::TempDir dir;
  std::string bound = "run";
  for (int level = 0; level < VORERaruz::kRegisteredFolderDepth; ++level) {
    dir.WriteFile(bound + "/file", "x");
    bound += "/d";
  }
  std::string deepest = bound;
  for (int level = VORERaruz::kRegisteredFolderDepth; level < 600; ++level) deepest += "/d";
  dir.WriteFile(deepest + "/file", "kept");
  velna::testing::ChildResult result =
      velna::testing::RunChild("RemoveFolderOnASmallStack", {dir.Path("run")});
  EXPECT_EQ(SIGTERM, result.signal) << result.out << result.err;
  EXPECT_EQ("kept", velna::testing::ReadFile(dir.Path(deepest + "/file")));
  std::string above = "run";
  for (int level = 0; level < VORERaruz::kRegisteredFolderDepth; ++level) {
    EXPECT_EQ(std::vector<std::string>{"d"}, velna::testing::FolderEntries(dir.Path(above)))
        << above;
    above += "/d";
  }
}

TEST(TerminationSignalsTest, TheFirstSignalIsReportedAndTheRunEndsInOrder) {
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    velna::testing::TempDir dir;
    std::unique_ptr<velna::testing::ChildProcess> child = StartWithFolder(dir, "WatchSignals");
    child->Kill(signal);
    velna::testing::ChildResult result = child->Wait(60'000);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(7, result.exitCode);
    EXPECT_NE(std::string::npos, result.out.find("stopping on " + std::to_string(signal)))
        << result.out;
    // The process did not end by the signal: its folder is its own business.
    EXPECT_TRUE(std::filesystem::exists(dir.Path("run/Install.app")));
  }
}

TEST(TerminationSignalsTest, ASecondSignalEndsTheProcessAtOnce) {
  struct Case {
    std::vector<int> signals;
    int endedBy;
  } cases[] = {{{SIGTERM, SIGINT}, SIGINT},
               {{SIGINT, SIGTERM}, SIGTERM},
               {{SIGHUP, SIGTERM}, SIGTERM},
               {{SIGTERM, SIGHUP}, SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endedBy);
    velna::testing::TempDir dir;
    std::unique_ptr<velna::testing::ChildProcess> child =
        StartWithFolder(dir, "WatchSignals", {"slow"});
    for (size_t i = 0; i < c.signals.size(); ++i) {
      child->Kill(c.signals[i]);
      // The first of two is taken by the watch before the second comes.
      if (i + 1 < c.signals.size()) {
        ASSERT_TRUE(child->WaitForOutput("stopping on", 30'000));
      }
    }
    velna::testing::ChildResult result = child->Wait(60'000);
    EXPECT_EQ(c.endedBy, result.signal);
    EXPECT_FALSE(std::filesystem::exists(dir.Path("run")));
  }
}

// A watch that absorbs the later signals lets the first one's orderly end
// finish whatever follows it.
TEST(TerminationSignalsTest, AnAbsorbingWatchEndsInOrderWhateverSignalsFollow) {
  velna::testing::TempDir dir;
  std::unique_ptr<velna::testing::ChildProcess> child =
      StartWithFolder(dir, "WatchSignals", {"absorbing", dir.Path("go")});
  child->Kill(SIGTERM);
  ASSERT_TRUE(child->WaitForOutput("stopping on", 30'000));
  for (int signal : {SIGINT, SIGHUP, SIGTERM}) child->Kill(signal);
  // Each later signal has been delivered (and absorbed) before the end is
  // let go.
  ASSERT_TRUE(NoSignalPending(child->pid()));
  dir.WriteFile("go", "");
  velna::testing::ChildResult result = child->Wait(60'000);
  EXPECT_EQ(0, result.signal);
  EXPECT_EQ(7, result.exitCode) << result.out;
  EXPECT_EQ(result.out.find("stopping on"), result.out.rfind("stopping on")) << result.out;
  EXPECT_TRUE(std::filesystem::exists(dir.Path("run/Install.app")));
}

// The signal counts from the moment it arrives, also while its report on
// the watch's thread has not come (a loaded machine may start that thread
// late): the process can refuse new work at once.
TEST(TerminationSignalsTest, TheTakenSignalIsKnownBeforeItsReportRuns) {
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    velna::testing::TempDir dir;
    std::unique_ptr<velna::testing::ChildProcess> child =
        StartWithFolder(dir, "WatchSignals", {"held", dir.Path("go")});
    child->Kill(signal);
    ASSERT_TRUE(child->WaitForOutput("taken", 30'000));
    dir.WriteFile("go", "");
    velna::testing::ChildResult result = child->Wait(60'000);
    EXPECT_EQ(7, result.exitCode) << result.out;
    EXPECT_NE(std::string::npos,
              result.out.find("taken " + std::to_string(signal) + ", reported 0"))
        << result.out;
  }
}

// A run that does not end after the signal (its main thread waits on
// something, or the reaction itself never returns) is ended by the overdue
// call once the wait passed; signs of life put that off.
TEST(TerminationSignalsTest, ARunThatDoesNotEndIsEndedWhenOverdue) {
  struct Case {
    const char* how;
    std::chrono::milliseconds atLeast;
  } cases[] = {{"stuck", std::chrono::milliseconds(250)},
               {"busy", std::chrono::milliseconds(1400)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    velna::testing::TempDir dir;
    std::unique_ptr<velna::testing::ChildProcess> child =
        StartWithFolder(dir, "WatchSignals", {c.how});
    const auto start = std::chrono::steady_clock::now();
    child->Kill(SIGTERM);
    velna::testing::ChildResult result = child->Wait(60'000);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(9, result.exitCode) << result.out;
    EXPECT_NE(std::string::npos, result.out.find("overdue on " + std::to_string(SIGTERM)))
        << result.out;
    EXPECT_GE(elapsed, c.atLeast);
    EXPECT_LT(elapsed, std::chrono::seconds(20));
  }
}

}  // namespace
