/*
 * Sets up the other side of a contest for a download's working name: processes that hold a slot or
 * lock files, and the folders and paths they meet in. The two child bodies are started by name
 * through StartChild; each tries its holds, prints a marker, flushes and pauses. The parent
 * functions wait up to 60 seconds for that marker, so a test goes on only once the holds are
 * settled.
 */
#include "workflows/package_download/download_slot_testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "workflows/package_download/download_slot.h"

namespace velna::workflow_testing {
namespace {

// Holds the working name args[1] in the folder args[0] until killed.
VELNA_TEST_CHILD(HoldDownloadSlot) {
  // The folder's descriptor is a temporary that closes with this condition; `slot` alone carries
  // the hold through pause().
  DownloadSlot slot;
  if (slot.take(OpenFolder(args.at(0)).get(), args.at(1), geteuid()) !=
      DownloadSlot::Take::kTaken)
    return 2;
  std::printf("held\n");
  std::fflush(stdout);
  pause();
  return 0;
}

// Opens each path of args[1..] for reading (made where missing) and holds
// it as args[0] says ("flock": a shared flock, else a read lock), until
// killed; prints "refused <path>" for each it cannot, then "ready".
VELNA_TEST_CHILD(HoldFilesShared) {
  const bool flocks = args.at(0) == "flock";
  std::vector<int> descriptors;
  for (size_t i = 1; i < args.size(); ++i) {
    // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOFOLLOW makes a link
    // at the path count as refused.
    const int fd =
        ::open(args[i].c_str(),
               O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
    // The zeroed start and length cover the whole file, and F_OFD_SETLK demands the zeroed l_pid.
    struct flock whole {};
    whole.l_type = F_RDLCK;
    whole.l_whence = SEEK_SET;
    const bool held = fd >= 0 && (flocks ? ::flock(fd, LOCK_SH | LOCK_NB) == 0
                                         : ::fcntl(fd, F_OFD_SETLK, &whole) == 0);
    if (!held) std::printf("refused %s\n", args[i].c_str());
    // Left open until the process dies: closing the descriptor would drop its lock.
    if (fd >= 0) descriptors.push_back(fd);
  }
  std::printf("ready\n");
  std::fflush(stdout);
  pause();
  return 0;
}

}  // namespace

velna::ScopedFd OpenFolder(const std::string& path) {
  return velna::ScopedFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

std::unique_ptr<velna::testing::ChildProcess> HoldInAnotherProcess(const std::string& folder,
                                                                   const std::string& name) {
  auto holder = velna::testing::StartChild("HoldDownloadSlot", {folder, name});
  EXPECT_TRUE(holder->WaitForOutput("held", 60'000)) << holder->Wait(1000).err;
  return holder;
}

std::unique_ptr<velna::testing::ChildProcess> HoldAsAnotherUser(
    const std::string& user, const std::vector<std::string>& paths, OthersHold how,
    std::vector<std::string>* refused) {
  std::vector<std::string> args = {how == OthersHold::kSharedFlock ? "flock" : "read"};
  args.insert(args.end(), paths.begin(), paths.end());
  velna::testing::ChildOptions asUser;
  asUser.runAsUser = user;
  auto holder = velna::testing::StartChild("HoldFilesShared", args, asUser);
  // The child prints "ready" after its last refusal, so the output parsed below is complete.
  EXPECT_TRUE(holder->WaitForOutput("ready\n", 60'000)) << holder->Wait(1000).err;
  if (refused != nullptr) {
    refused->clear();
    std::istringstream lines(holder->output());
    std::string line;
    while (std::getline(lines, line)) {
      if (line.rfind("refused ", 0) == 0) refused->push_back(line.substr(8));
    }
  }
  return holder;
}

std::string MakeSharedStickyFolder(const std::string& parent, const std::string& name) {
  const std::string folder = parent + "/" + name;
  // The umask can strip bits from mkdir's mode but not from chmod's, so 01777 is set in a second
  // step. A folder that already exists fails the mkdir.
  if (::chmod(parent.c_str(), 0755) != 0 || ::mkdir(folder.c_str(), 0700) != 0 ||
      ::chmod(folder.c_str(), 01777) != 0) {
    ADD_FAILURE() << "cannot make the shared folder " << folder;
    return "";
  }
  return folder;
}

std::vector<std::string> LockPaths(const std::string& folder, const std::string& baseName,
                                   int count) {
  std::vector<std::string> paths;
  for (int number = 1; number <= count; ++number) {
    const std::string name = number == 1 ? baseName : baseName + "-" + std::to_string(number);
    paths.push_back(folder + "/" + DownloadSlot::LockFileName(name));
  }
  return paths;
}

}  // namespace velna::workflow_testing
