// The installer's entry point: one run of ApplicationContext, and its exit
// code.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <exception>

#include "app/application_context.h"
#include "foundation/ipc/channel_cleanup.h"
#include "foundation/ipc/semaphore_set_exit.h"

namespace {

// Standard error is parked on /dev/null for the run (libraries write noise
// there) and restored before the process returns.
class StandardErrorParked {
 public:
  StandardErrorParked() : saved_(dup(2)) {
    int null = open("/dev/null", O_WRONLY | O_APPEND | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 2);
      close(null);
    }
  }
  ~StandardErrorParked() {
    std::fflush(stderr);
    if (saved_ >= 0) {
      dup2(saved_, 2);
      close(saved_);
    }
  }
  // The standard error of the caller while it is parked (-1 when it could
  // not be kept).
  int saved() const { return saved_; }

  StandardErrorParked(const StandardErrorParked&) = delete;
  StandardErrorParked& operator=(const StandardErrorParked&) = delete;

 private:
  int saved_;
};

}  // namespace

int main(int argc, char** argv) {
  // A copy ended by a signal while its channel is open (the elevated copy
  // waiting for a peer that never comes) leaves no FIFOs behind.
  CommunicationBridge::RemoveChannelFoldersOnTerminationSignals();
  // However the process ends short of SIGKILL (errors, an exception, a
  // signal), the lock sets it used and nobody else uses go with it.
  velna::RemoveIdleSemaphoreSetsAtExit();
  StandardErrorParked parked;
  if (parked.saved() >= 0) ApplicationContext::setNoticeDescriptor(parked.saved());
  try {
    ApplicationContext* context = ApplicationContext::getInstance();
    bool quitNow = false;
    if (!context->initialize(argc, argv, quitNow)) {
      ApplicationContext::destroyInstance();
      throw std::exception();
    }
    if (quitNow) {
      ApplicationContext::destroyInstance();
      return 0;
    }
    context->run();
    context->cleanup();
    int code = context->getExitCode();
    ApplicationContext::destroyInstance();
    return code;
  } catch (...) {
    ApplicationContext::logMessage(50, "", "main", "", "", "Something bad occured.");
    std::fputs("Exit Code: 1          \n", stdout);
    std::fflush(stdout);
    return 1;
  }
}
