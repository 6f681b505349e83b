// The C interface of the stand-in install-manager library (NXIM.dylib): one
// workflow at a time, opened with a mode, one user action, closed again.
// Long operations run on a thread of the library, which reports progress,
// errors (type 4) and the end (type 3) through the caller's callback; after
// an error the operation waits for "retryv2" or "cancel".
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/logging/util_log.h"
#include "standins/install_manager/nxim_product.h"
#include "standins/install_manager/nxim_script.h"
#include "workflows/helper/nxim_records.h"

#define NXIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using namespace nxim_standin;

constexpr const char* kComponent = "NXIM";

struct Library {
  std::mutex mutex;
  std::condition_variable wake;
  bool open = false;
  int32_t mode = 0;
  NXIMProgressCallback callback = nullptr;
  Script script;
  std::thread worker;
  bool stop = false;    // the workflow ends
  bool cancel = false;  // "cancel"
  bool retry = false;   // "retryv2"
  std::string answer;
};

// Never destroyed: a worker may still be on its way out at process exit.
Library& Lib() {
  static Library* library = new Library;
  return *library;
}

std::string Field(const char* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') {
      out += "\\n";
    } else if (*c == '|') {
      out += "\\p";
    } else {
      out += *c;
    }
  }
  return out;
}

// One journal line per call: the function, the mode and every field of the
// request as the library received it.
void Record(const Script& script, const char* function, const NXIMRequest* request,
            int32_t mode) {
  if (script.journal.empty()) return;
  std::string line = std::string(function) + "|" + std::to_string(mode);
  if (request == nullptr) {
    Journal(script, line + "|(no request)");
    return;
  }
  bool zero = true;
  for (uint64_t value : request->reserved) zero = zero && value == 0;
  line += std::string("|") + (request->progressCallback ? "callback" : "(null)") + "|" +
          Field(request->driverXml) + "|" + Field(request->installLocation) + "|" +
          Field(request->userAction) + "|" + Field(request->installLanguage) + "|" +
          (zero ? "zero" : "nonzero");
  Journal(script, line);
}

void Report(NXIMProgressCallback callback, float progress, int32_t type, int32_t code,
            bool resumable, const std::string& detail, const std::string& link = "",
            const std::string& parameters = "") {
  if (callback == nullptr) return;
  NXIMProgressInfo info{};
  info.progress = progress;
  info.type = type;
  info.errorCode = code;
  info.resumable = resumable ? 1 : 0;
  info.detail = detail.empty() ? nullptr : detail.c_str();
  info.moreInfoLink = link.empty() ? nullptr : link.c_str();
  info.errorParamXml = parameters.empty() ? nullptr : parameters.c_str();
  callback(&info);
}

enum class Next { kGoOn, kRetry, kCancelled, kStopped };

// Forgets an earlier retry before an error is reported: the caller may
// answer the report at once, even before the report returns, and that
// answer must not be lost.
void ExpectRetry() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  lib.retry = false;
}

// After an error report: waits for a retry, a cancel or the workflow's end.
Next WaitAfterError(bool hang) {
  Library& lib = Lib();
  std::unique_lock<std::mutex> lock(lib.mutex);
  lib.wake.wait(lock, [&] { return lib.stop || lib.retry || (lib.cancel && !hang); });
  if (lib.stop) return Next::kStopped;
  if (lib.retry) {
    lib.retry = false;
    return Next::kRetry;
  }
  return Next::kCancelled;
}

// Sleeps `millis`, woken early by a cancel (unless the operation hangs) or
// the workflow's end.
Next Pause(int millis, bool hang) {
  Library& lib = Lib();
  std::unique_lock<std::mutex> lock(lib.mutex);
  lib.wake.wait_for(lock, std::chrono::milliseconds(millis),
                    [&] { return lib.stop || (lib.cancel && !hang); });
  if (lib.stop) return Next::kStopped;
  return lib.cancel && !hang ? Next::kCancelled : Next::kGoOn;
}

// Holds until the file `release` exists (looked for every 10 ms), the
// workflow ends, or `millis` pass when it is positive (a bound that only
// catches a test that never lets go). A cancel does not end it.
void HoldUntil(const std::string& release, int millis) {
  Library& lib = Lib();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  std::unique_lock<std::mutex> lock(lib.mutex);
  while (!lib.stop && ::access(release.c_str(), F_OK) != 0 &&
         (millis <= 0 || std::chrono::steady_clock::now() < until)) {
    lib.wake.wait_for(lock, std::chrono::milliseconds(10), [&] { return lib.stop; });
  }
}

bool StopRequested() {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  return lib.stop || lib.cancel;
}

std::string Phase(const std::string& name) {
  return "<installPhase>" + name + "</installPhase>";
}

struct Operation {
  std::string action;
  OperationScript script;
  ProductRequest product;
  std::string installLocation;
  std::string installLanguage;
  NXIMProgressCallback callback = nullptr;
  std::string journal;
};

// The real work of the operation: 0, or an error code with `failure` set.
// `stageHold` keeps the operation's stage held until the operation ends.
int Work(const Operation& operation, StageHold& stageHold, bool& stopped, Failure& failure) {
  StepContext context;
  context.stageHold = &stageHold;
  context.progress = [&](float percent, const std::string& phase) {
    Report(operation.callback, percent, 1, 0, false, Phase(phase));
  };
  context.stopRequested = &StopRequested;
  const OperationScript& script = operation.script;
  context.pausePoint = [&script, &operation](const char* point) {
    if (script.pauseAt.empty() || script.pauseAt != point) return;
    Script journal;
    journal.journal = operation.journal;
    Journal(journal, std::string("pause|") + point);
    if (script.pauseUntil.empty()) {
      (void)Pause(script.pauseMillis, true);
    } else {
      HoldUntil(script.pauseUntil, script.pauseMillis);
    }
  };
  stopped = false;
  if (operation.action == "install") {
    return InstallProduct(operation.product, operation.installLocation,
                          operation.installLanguage, context, stopped, failure);
  }
  if (operation.action == "update") {
    return UpdateProduct(operation.product, operation.installLanguage, context, stopped,
                         failure);
  }
  if (operation.action == "uninstall")
    return UninstallProduct(operation.product, context, failure);
  return 0;  // checkForUpdate: the answer is read afterwards
}

void RunOperation(Operation operation) {
  const OperationScript& script = operation.script;
  // The end report says whether the cancel stopped the operation or came
  // too late to stop it.
  auto finish = [&](bool stopped = false) {
    Report(operation.callback, 100.0f, kNXIMReportFinished,
           stopped && !script.reportsDone ? kNXIMFinishedStopped : kNXIMFinishedDone, false,
           "");
  };
  bool failedOnce = false;
  for (int step = 1; step <= script.steps; ++step) {
    Next next = Pause(script.stepMillis, script.hang);
    if (next == Next::kStopped) return;
    if (next == Next::kCancelled) return finish(true);
    if (step == script.failAt && !failedOnce) {
      failedOnce = true;
      ExpectRetry();
      Report(operation.callback, 0, kNXIMReportError, script.failCode, script.failResumable,
             script.failDetail, script.failLink, script.failParams);
      next = WaitAfterError(script.hang);
      if (next == Next::kStopped) return;
      if (next == Next::kCancelled) return finish(true);
    }
    Report(operation.callback, 50.0f * static_cast<float>(step) / script.steps, 1, 0, false,
           Phase("prepare"));
  }
  if (script.hang) {
    // Only the workflow's end finishes it.
    while (WaitAfterError(true) == Next::kRetry) {
    }
    return;
  }
  // A failed attempt keeps its stage while it waits for the retry.
  StageHold stageHold;
  bool stopped = false;
  while (true) {
    Failure failure;
    int code = Work(operation, stageHold, stopped, failure);
    if (stopped || code == 0) break;
    VORERaruz::UtilLog(50, kComponent, "%s failed with %d: %s", operation.action.c_str(), code,
                       failure.text.c_str());
    ExpectRetry();
    Report(operation.callback, 0, kNXIMReportError, code, IsResumable(code),
           std::to_string(code) + ": " + failure.text, "", ErrorParameters(failure));
    Next next = WaitAfterError(false);
    if (next == Next::kStopped) return;
    if (next == Next::kCancelled) {
      stopped = true;
      break;
    }
  }
  finish(stopped);
}

bool IsOperation(const std::string& action) {
  return action == "install" || action == "update" || action == "uninstall" ||
         action == "checkForUpdate";
}

int32_t Open(NXIMRequest* request, int32_t mode, const char* function) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  lib.script = LoadScript();
  Record(lib.script, function, request, mode);
  if (request == nullptr || request->progressCallback == nullptr) return 1;
  if (lib.script.startResult != 0) return lib.script.startResult;
  if (lib.open) return 2;
  lib.open = true;
  lib.mode = mode;
  lib.callback = request->progressCallback;
  lib.stop = lib.cancel = lib.retry = false;
  return 0;
}

}  // namespace

NXIM_EXPORT int32_t qvim_startWorkflowWithMode(NXIMRequest* request, int32_t mode) {
  return Open(request, mode, "qvim_startWorkflowWithMode");
}

NXIM_EXPORT int32_t qvim_startWorkflow(NXIMRequest* request) {
  return Open(request, 0, "qvim_startWorkflow");
}

NXIM_EXPORT int32_t qvim_UserAction(NXIMRequest* request) {
  Library& lib = Lib();
  std::unique_lock<std::mutex> lock(lib.mutex);
  Record(lib.script, "qvim_UserAction", request, lib.mode);
  if (request == nullptr || request->userAction == nullptr) return 1;
  if (!lib.open) return 2;
  const std::string action = request->userAction;
  if (action == "cancel" || action == "retryv2") {
    (action == "cancel" ? lib.cancel : lib.retry) = true;
    lib.wake.notify_all();
    return 0;
  }
  OperationScript script = lib.script.operation(action);
  if (script.actionResult != 0) return script.actionResult;
  ProductRequest product;
  bool parsed = request->driverXml != nullptr && product.parse(request->driverXml);
  if (action == "launchApp") {
    lock.unlock();
    std::string error;
    int result = parsed ? LaunchProduct(product, error) : kBadDriverXml;
    if (result != 0) VORERaruz::UtilLog(50, kComponent, "launch failed: %s", error.c_str());
    return result;
  }
  if (!IsOperation(action)) return 4;
  if (!parsed && action != "checkForUpdate") return kBadDriverXml;
  if (lib.worker.joinable()) return 3;  // one operation per workflow
  Operation operation{action,
                      script,
                      product,
                      request->installLocation ? request->installLocation : "",
                      request->installLanguage ? request->installLanguage : "",
                      lib.callback,
                      lib.script.journal};
  lib.worker = std::thread(&RunOperation, std::move(operation));
  return 0;
}

// A variant of the library without its query and end functions shows how
// the installer treats a library that lacks them.
#ifndef VELNA_NXIM_WITHOUT_QUERIES
NXIM_EXPORT int32_t qvim_GetInformation(NXIMRequest* request, const char** answer) {
  Library& lib = Lib();
  std::lock_guard<std::mutex> lock(lib.mutex);
  Record(lib.script, "qvim_GetInformation", request, lib.mode);
  if (request == nullptr || answer == nullptr || request->userAction == nullptr) return 1;
  if (!lib.open) return 2;
  const std::string action = request->userAction;
  if (action == "isProductUpdateEnabled") {
    lib.answer = lib.script.updateEnabled;
  } else if (action == "getAvailableUpdates") {
    lib.answer = lib.script.availableUpdate;
  } else if (action == "checkConflictingProcess") {
    lib.answer = FindConflictingProcesses(request->driverXml ? request->driverXml : "");
  } else {
    *answer = nullptr;
    return 4;
  }
  *answer = lib.answer.c_str();
  return 0;
}

NXIM_EXPORT int32_t qvim_endWorkflow() {
  Library& lib = Lib();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(lib.mutex);
    Record(lib.script, "qvim_endWorkflow", nullptr, lib.mode);
    lib.stop = true;
    lib.wake.notify_all();
    worker.swap(lib.worker);
  }
  if (worker.joinable()) worker.join();
  std::lock_guard<std::mutex> lock(lib.mutex);
  lib.open = false;
  lib.callback = nullptr;
  return lib.script.endResult;
}
#endif

// Whether an install of the product was left complete but unrecorded, so
// that its next install, update or uninstall finishes it first. Reads only;
// needs no workflow. 1 yes, 0 no, -1 without a SAP code.
NXIM_EXPORT int32_t qvim_HasUnsettledInstall(const char* sapCode, const char* version) {
  if (sapCode == nullptr || sapCode[0] == '\0') return -1;
  return HasUnsettledInstall(sapCode, version != nullptr ? version : "") ? 1 : 0;
}

NXIM_EXPORT void nximSetLoggerFnPtr(void* logFunction) {
  (void)VORERaruz::SetLogger(logFunction, nullptr);
}
