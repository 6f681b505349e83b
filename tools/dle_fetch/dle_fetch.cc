/*
 * Downloads one file through the download engine and turns the engine's reports into text lines
 * and an exit status. ParseArguments fills the Options that Run works from. Run registers a
 * Printer for the engine's reports, then calls init, an optional size lookup and start in that
 * order, skipping the rest once one fails. After that the calling thread loops over signals while
 * the engine works, and the Printer's flags, shared under its mutex, tell it when to leave. The
 * result comes from the last reported state and error.
 */
#include "tools/dle_fetch/dle_fetch.h"

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "download_engine/dle_api.h"

namespace dle_fetch {

const char kUsage[] =
    "usage: dle_fetch [options] <url> <folder> <file name>\n"
    "  --threads N       preferred number of download threads (default 12)\n"
    "  --segment BYTES   segment size (default 2 MiB; 64 KiB to 4 MiB)\n"
    "  --single          one stream without a HEAD request\n"
    "  --fixed           no adaptive thread decisions (all threads at once)\n"
    "  --max-bytes N     the most a file of unstated size may bring (default: only\n"
    "                    the room on the target volume bounds it)\n"
    "  --quiet           only the final line\n"
    "  --help            this text\n"
    "Signals: SIGUSR1 pauses, SIGUSR2 resumes, SIGINT and SIGTERM stop (the partial\n"
    "download stays for a later run). Exit status: 0 complete, 1 failed or stopped,\n"
    "2 bad arguments.\n";

namespace {

// "HTTP status 404" for a status, "code 28" for anything else the engine
// gives as its extended code.
std::string DescribeError(dle_status status, const DLEErrorStruct& error) {
  // With error 5 and nothing else set the text is "engine error 5: no further reason given"; an
  // extended code of 0 is left out.
  std::string text = "engine error " + std::to_string(error.errorCode);
  if (status != 0) text += " (status " + std::to_string(status) + ")";
  if (error.extendedCode >= 100 && error.extendedCode <= 599) {
    text += ", HTTP status " + std::to_string(error.extendedCode);
  } else if (error.extendedCode != 0) {
    text += ", code " + std::to_string(error.extendedCode);
  }
  text += ": ";
  text += error.message.empty() ? "no further reason given" : error.message;
  return text;
}

bool ParseNumber(const std::string& text, uint64_t& out) {
  // Nineteen digits at most: 9999999999999999999 is below 2^64, about 1.8 * 10^19, so value cannot
  // wrap. A sign or a blank is refused, and out stays untouched on failure.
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
    // Held for the whole report, so print must not lock again: std::mutex is not recursive. Say
    // takes the lock itself and cannot be called from here.
    std::lock_guard<std::mutex> lock(mutex_);
    switch (kind) {
      case kProgress: {
        const auto* progress = static_cast<const DLEProgressStruct*>(payload);
        state_ = progress->state;
        bytes_ = progress->bytesDone;
        // These three states end the wait in Run. The two failing ones do not set failed_, so
        // unless a kError comes as well, Run asks the engine for the reason.
        if (progress->state == kDleStateComplete ||
            progress->state == kDleStateFinalStepFailed || progress->state == kDleStateFatal) {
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
        // The engine reports an error when it stops: retries spent, a
        // fatal answer, a failed last step. Nobody here decides to resume.
        const auto* error = static_cast<const DLEErrorStruct*>(payload);
        error_ = *error;
        ended_ = true;
        failed_ = true;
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
  // The error the engine reported, if any.
  bool failed(DLEErrorStruct& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Leaves error as it was when there is no report, so Run can fill it from getErrorState
    // instead.
    if (failed_) error = error_;
    return failed_;
  }

 private:
  // The attribute counts the hidden this as argument 1, so the format is 2 and the values start at
  // 3. The caller holds mutex_.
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
  bool failed_ = false;
  DLEErrorStruct error_;
};

}  // namespace

// Options are written as they are read, so after a false return they may be partly changed; the
// url, folder and name are set only when exactly three positional arguments were given.
bool ParseArguments(const std::vector<std::string>& args, Options& options,
                    std::string& error) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--threads" || arg == "--segment" || arg == "--max-bytes") {
      uint64_t value = 0;
      if (i + 1 >= args.size() || !ParseNumber(args[i + 1], value) || value == 0) {
        error = arg + " needs a positive number";
        return false;
      }
      (arg == "--threads"   ? options.threads
       : arg == "--segment" ? options.segmentSize
                            : options.maxStreamBytes) = value;
      ++i;
    } else if (arg == "--single") {
      options.singleStream = true;
    } else if (arg == "--fixed") {
      options.adaptive = false;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--help") {
      // Ends the parse with success and without url, folder or name, so the caller has to look at
      // help before it calls Run.
      options.help = true;
      return true;
    } else if (arg.rfind("--", 0) == 0) {
      error = "unknown option " + arg;
      return false;
    } else {
      // An argument that does not begin with two dashes lands here, so "-q" counts as positional
      // and not as an unknown option.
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

int Run(const Options& options, FILE* out, FILE* err) {
  // Never over an existing file, and not after fetching it all either.
  const std::string target =
      options.folder + (options.folder.empty() || options.folder.back() == '/' ? "" : "/") +
      options.name;
  struct stat existing;
  // lstat does not follow links, so a dangling symbolic link counts as an existing file too.
  if (::lstat(target.c_str(), &existing) == 0) {
    std::fprintf(err, "dle_fetch: %s exists already; not downloading over it\n",
                 target.c_str());
    return 1;
  }

  // The signals are taken by sigtimedwait below; blocking them first makes
  // every thread the engine starts inherit the mask.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGUSR1, SIGUSR2, SIGINT, SIGTERM}) sigaddset(&signals, signal);
  // A signal sent after this but before the loop below starts is not lost: it stays pending until
  // sigtimedwait takes it.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Has to outlive the downloader: the engine is given a pointer to it, and closeFileDownloader
  // runs at the end, while this object still exists.
  Printer printer(out, options.quiet);
  DLELibRef* library = nullptr;
  DLEFileDownloader* handle = nullptr;
  if (createDLELibRef(&library) != 0 || createFileDownloader(&library, &handle) != 0) {
    std::fprintf(err, "dle_fetch: failed: the download engine could not be set up\n");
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
  input.preferences.maxStreamBytes = options.maxStreamBytes;
  input.preferences.adaptive = options.adaptive ? 1 : 0;
  input.allowAdaptiveDecisions = options.adaptive ? 1 : 0;

  int result = 1;
  dle_status status = handle->init(input);
  if (status == 0) {
    const DLEEngineSettings used = handle->settings();
    // The engine may settle on other values than those asked for; the user is told on err, even
    // with --quiet.
    if (used.segmentSize != options.segmentSize) {
      std::fprintf(err, "dle_fetch: --segment %llu is out of range; using %llu\n",
                   static_cast<unsigned long long>(options.segmentSize),
                   static_cast<unsigned long long>(used.segmentSize));
    }
    if (used.threadCount != options.threads) {
      std::fprintf(err, "dle_fetch: --threads %llu is out of range; using %llu\n",
                   static_cast<unsigned long long>(options.threads),
                   static_cast<unsigned long long>(used.threadCount));
    }
  }
  // --single asks for no HEAD request, so the lookup is skipped; a failed lookup leaves its status
  // set and start is not called.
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
    std::fprintf(err, "dle_fetch: failed: %s\n", DescribeError(status, error).c_str());
  } else {
    // 10,000,000 ns is 10 ms. On a time-out sigtimedwait returns -1, which matches no branch, so
    // the loop comes round to ended() about 100 times a second.
    const timespec poll{0, 10 * 1000 * 1000};
    for (;;) {
      if (printer.ended()) break;
      const int signal = sigtimedwait(&signals, nullptr, &poll);
      if (signal == SIGUSR1) {
        printer.Say(handle->pause() == 0 ? "paused" : "pause refused");
      } else if (signal == SIGUSR2) {
        // A failed resume is only printed; the loop goes on, so another SIGUSR2 can try again.
        const dle_status resumed = handle->resume();
        printer.Say(resumed == 0      ? "resumed"
                    : resumed == -999 ? "file changed"
                                      : "resume failed");
      } else if (signal == SIGINT || signal == SIGTERM) {
        // Nothing is asked of the engine here; leaving the loop leads to closeFileDownloader
        // below, and the result is 1 unless the download completed in the meantime.
        printer.Say("stopping");
        break;
      }
    }
    DLEErrorStruct error;
    const bool failed = printer.failed(error);
    // A reported error outweighs the state, so 0 needs both no error and a complete state.
    result = !failed && printer.state() == kDleStateComplete ? 0 : 1;
    if (result != 0) {
      // Without a reported error, after a stop by signal or a failing state, the engine's own
      // error state gives the reason.
      if (!failed) handle->getErrorState(error);
      if (failed) {
        std::fprintf(err, "dle_fetch: failed: %s\n", DescribeError(0, error).c_str());
      } else {
        std::fprintf(err, "dle_fetch: failed: stopped in state %u, %s\n", printer.state(),
                     DescribeError(0, error).c_str());
      }
    } else {
      // Written directly and not through the printer, so it appears with --quiet too. Folder
      // "/tmp" and name "a" give "/tmp/a", and an empty folder gives just "a".
      std::fprintf(out, "done %s%s%s\n", options.folder.c_str(),
                   options.folder.empty() || options.folder.back() == '/' ? "" : "/",
                   options.name.c_str());
    }
  }
  (void)closeFileDownloader(&handle);
  (void)releaseDLELibRef(&library);
  std::fflush(out);
  std::fflush(err);
  return result;
}

}  // namespace dle_fetch
