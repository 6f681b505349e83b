#include "tools/dle_fetch/dle_fetch.h"

#include <signal.h>
#include <time.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <mutex>

#include "download_engine/dle_api.h"

namespace dle_fetch {
namespace {

bool ParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  out = value;
  return true;
}

// Prints what the engine reports. The engine never runs two intercepts of
// one download at once, but the main thread prints too: one mutex for both.
class Printer : public IDleIntercept {
 public:
  Printer(FILE* out, bool quiet) : out_(out), quiet_(quiet) {}

  int execute(InterceptType kind, const void* payload, unsigned int size) override {
    std::lock_guard<std::mutex> lock(mutex_);
    switch (kind) {
      case kProgress: {
        const auto* progress = static_cast<const DLEProgressStruct*>(payload);
        state_ = progress->state;
        bytes_ = progress->bytesDone;
        if (progress->state == kDleStateComplete || progress->state == kDleStateFinalStepFailed ||
            progress->state == kDleStateFatal) {
          ended_ = true;
        }
        print("progress %llu state %u\n", static_cast<unsigned long long>(progress->bytesDone),
              progress->state);
        break;
      }
      case kSegmentWritten:
        ++written_;
        print("written %llu index %llu\n", static_cast<unsigned long long>(written_),
              static_cast<unsigned long long>(
                  static_cast<const DLESegmentInfo*>(payload)->index));
        break;
      case kSegmentReceived:
        break;
      case kError: {
        const auto* error = static_cast<const DLEErrorStruct*>(payload);
        print("error %d action %d extended %llu: %s\n", error->errorCode, error->action,
              static_cast<unsigned long long>(error->extendedCode), error->message.c_str());
        break;
      }
      case kFileComplete:
        print("complete %.*s\n", static_cast<int>(size), static_cast<const char*>(payload));
        break;
      case kEtag:
        print("etag %.*s\n", static_cast<int>(size), static_cast<const char*>(payload));
        break;
      case kStart:
        print("start\n");
        break;
      case kQueueStatus: {
        const auto* queues = static_cast<const DLEQueueStatus*>(payload);
        print("queues write %u active %u download %u\n", queues->serializationQueued,
              queues->activeThreads, queues->downloadQueued);
        break;
      }
      default:
        break;
    }
    return 0;
  }

  void Say(const char* text) {
    std::lock_guard<std::mutex> lock(mutex_);
    print("%s\n", text);
  }
  bool ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  uint32_t state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
  }

 private:
  void print(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (quiet_) return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(out_, format, arguments);
    va_end(arguments);
    std::fflush(out_);
  }

  FILE* out_;
  bool quiet_;
  std::mutex mutex_;
  uint32_t state_ = kDleStateIdle;
  uint64_t bytes_ = 0;
  uint64_t written_ = 0;
  bool ended_ = false;
};

}  // namespace

bool ParseArguments(const std::vector<std::string>& args, Options& options, std::string& error) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--threads" || arg == "--segment") {
      uint64_t value = 0;
      if (i + 1 >= args.size() || !ParseNumber(args[i + 1], value) || value == 0) {
        error = arg + " needs a positive number";
        return false;
      }
      (arg == "--threads" ? options.threads : options.segmentSize) = value;
      ++i;
    } else if (arg == "--single") {
      options.singleStream = true;
    } else if (arg == "--fixed") {
      options.adaptive = false;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg.rfind("--", 0) == 0) {
      error = "unknown option " + arg;
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() != 3) {
    error = "expected <url> <folder> <file name>";
    return false;
  }
  options.url = positional[0];
  options.folder = positional[1];
  options.name = positional[2];
  return true;
}

int Run(const Options& options, FILE* out) {
  // The signals are taken by sigtimedwait below; blocking them first makes
  // every thread the engine starts inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, signal);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Printer printer(out, options.quiet);
  DLELibRef* library = nullptr;
  DLEFileDownloader* handle = nullptr;
  if (createDLELibRef(&library) != 0 || createFileDownloader(&library, &handle) != 0) {
    std::fprintf(out, "failed: engine\n");
    return 1;
  }
  for (IDleIntercept::InterceptType kind :
       {IDleIntercept::kEtag, IDleIntercept::kSegmentReceived, IDleIntercept::kSegmentWritten,
        IDleIntercept::kFileComplete, IDleIntercept::kStart, IDleIntercept::kError,
        IDleIntercept::kProgress, IDleIntercept::kQueueStatus}) {
    (void)handle->addDLEIntercept(kind, &printer);
  }
  DLEInputStruct input;
  input.serverfullpath = options.url;
  input.targetFolder = options.folder;
  input.targetFileName = options.name;
  input.preferences.threadCount = options.threads;
  input.preferences.segmentSize = options.segmentSize;
  input.preferences.singleStream = options.singleStream ? 1 : 0;
  input.preferences.adaptive = options.adaptive ? 1 : 0;
  input.allowAdaptiveDecisions = options.adaptive ? 1 : 0;

  int result = 1;
  dle_status status = handle->init(input);
  if (status == 0 && !options.singleStream) {
    uint64_t size = 0;
    uint8_t segmentable = 0;
    status = handle->getRemoteFileInfo(size, segmentable);
    if (status == 0 && !options.quiet) {
      std::fprintf(out, "size %llu segmentable %u\n", static_cast<unsigned long long>(size),
                   segmentable);
    }
  }
  if (status == 0) status = handle->start();
  if (status != 0) {
    DLEErrorStruct error;
    handle->getErrorState(error);
    std::fprintf(out, "failed: %d (%d %s)\n", status, error.errorCode, error.message.c_str());
  } else {
    const timespec poll{0, 10 * 1000 * 1000};
    for (;;) {
      if (printer.ended()) break;
      const int signal = sigtimedwait(&signals, nullptr, &poll);
      if (signal == SIGUSR1) {
        printer.Say(handle->pause() == 0 ? "paused" : "pause refused");
      } else if (signal == SIGUSR2) {
        const dle_status resumed = handle->resume();
        printer.Say(resumed == 0 ? "resumed" : resumed == -999 ? "file changed" : "resume failed");
      } else if (signal == SIGINT || signal == SIGTERM) {
        printer.Say("stopping");
        break;
      }
    }
    result = printer.state() == kDleStateComplete ? 0 : 1;
    if (result != 0) {
      DLEErrorStruct error;
      handle->getErrorState(error);
      std::fprintf(out, "failed: state %u (%d %s)\n", printer.state(), error.errorCode,
                   error.message.c_str());
    } else {
      std::fprintf(out, "done %s%s%s\n", options.folder.c_str(),
                   options.folder.empty() || options.folder.back() == '/' ? "" : "/",
                   options.name.c_str());
    }
  }
  (void)closeFileDownloader(&handle);
  (void)releaseDLELibRef(&library);
  std::fflush(out);
  return result;
}

}  // namespace dle_fetch
