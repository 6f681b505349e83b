/*
 * Keeps a stage or a folder's lock taken in a second process while a test works against it. Each
 * helper starts a child entry by its registered name, passes the arguments in the order that entry
 * reads them, and returns only once the child has printed its ready word, so the hold is in place
 * before the test goes on. The child then sleeps with the holding objects still in scope.
 */
#include "standins/install_manager/nxim_stage_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

#include "standins/install_manager/nxim_stage.h"

namespace nxim_testing {
namespace {

// args: the stage, its folder, the content of its file "partial".
VELNA_TEST_CHILD(HoldNximStage) {
  std::string error;
  nxim_standin::StageHold hold;
  nxim_standin::Place place;
  const std::string stage = args.size() == 3 ? nxim_standin::NameOf(args[0]) : "";
  // The count is tested first, so args[1] is read only when it exists; the stage is opened before
  // it is held.
  if (args.size() != 3 ||
      place.open(args[1], true, error) != nxim_standin::Place::Found::kReached ||
      !nxim_standin::OpenStage(place, stage, error) ||
      !nxim_standin::HoldStage(place, stage, hold, error)) {
    std::printf("cannot hold: %s\n", error.c_str());
    return 2;
  }
  // The temporary stream closes at the end of this statement, so the content is written out before
  // "held" is printed.
  std::ofstream(args[0] + "/partial", std::ios::binary) << args[2];
  std::printf("held\n");
  // Output to a pipe is buffered: unflushed, the word would stay here through the sleep and the
  // parent's wait would run out.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}

// args: the folder to lock.
VELNA_TEST_CHILD(LockNximFolder) {
  // The lock belongs to this open descriptor, so `fd` has to outlive the sleep below.
  const velna::ScopedFd fd(::open(args.at(0).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    std::printf("cannot lock: %s\n", std::strerror(errno));
    return 2;
  }
  std::printf("locked\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::minutes(10));
  return 0;
}

}  // namespace

std::unique_ptr<velna::testing::ChildProcess> LockFolderAsAnotherUser(
    const std::string& user, const std::string& folder) {
  velna::testing::ChildOptions asUser;
  asUser.runAsUser = user;
  std::unique_ptr<velna::testing::ChildProcess> child =
      velna::testing::StartChild("LockNximFolder", {folder}, asUser);
  if (!child->WaitForOutput("locked\n", 30'000)) {
    ADD_FAILURE() << "the folder was not locked: " << child->output();
    return nullptr;
  }
  return child;
}

std::unique_ptr<velna::testing::ChildProcess> HoldStageInAChild(const std::string& stage,
                                                                const std::string& folder,
                                                                const std::string& content) {
  std::unique_ptr<velna::testing::ChildProcess> child =
      velna::testing::StartChild("HoldNximStage", {stage, folder, content});
  if (!child->WaitForOutput("held\n", 30'000)) {
    ADD_FAILURE() << "the stage was not held: " << child->output();
    return nullptr;
  }
  return child;
}

}  // namespace nxim_testing
