#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "workflows/elevation/message_gateway_mac.h"
#include "workflows/elevation/tool_process.h"
#include "workflows/gateway/message_gateway.h"

extern char** environ;

namespace {

constexpr const char* kComponent = "MessageGatewayMac";

std::mutex g_settingsMutex;
ElevatedLaunchSettings g_settings;

ElevatedLaunchSettings Settings() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_settings;
}

std::string RunningExecutable() {
  char path[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

// The first string of the process's command line; empty when it cannot be
// read (the process ended, or /proc hides it).
std::string ProgramOf(pid_t pid) {
  std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string first;
  if (!std::getline(cmdline, first, '\0')) return "";
  return first;
}

// Runs `executable` through pkexec and waits until pkexec has started it
// (its command line becomes the executable's), has ended without starting
// it, or the bound has passed. kAuthorizationSuccess when started.
OSStatus StartThroughPkexec(const std::string& pkexec, const std::string& executable,
                            const std::vector<std::string>& arguments, long long boundMillis,
                            int& exitCode) {
  std::vector<std::string> strings = {pkexec, executable};
  strings.insert(strings.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : strings) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, pkexec.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    exitCode = -1;
    return kAuthorizationInternal;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMillis);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      // A program that ran and ended counts: pkexec started it.
      if (exitCode == 126) return kAuthorizationCanceled;
      if (exitCode == 127) return kAuthorizationDenied;
      return exitCode == 0 ? kAuthorizationSuccess : kAuthorizationInternal;
    }
    if (ProgramOf(pid) == executable) {
      elevation::ReapInBackground(pid);
      return kAuthorizationSuccess;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      // Still at the dialog: pkexec runs with this user's real uid and can
      // be stopped; once it runs the copy as root it cannot.
      bool stopped = kill(pid, SIGKILL) == 0;
      elevation::ReapInBackground(pid);
      exitCode = -1;
      return stopped ? kAuthorizationCanceled : kAuthorizationSuccess;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The tool's answer "Fail" with errCode 2: the program is not a signed
// installer bundle, or its signature (or that of the tool's own copy of it)
// does not verify.
constexpr const char* kErrCodeSignatureRefused = "2";

bool RefusedForItsSignature(const std::string& reply) {
  VORERaruz::XMLParser parser;
  std::string result;
  std::string code;
  return parser.initWithXMLString(reply) &&
         parser.stringValueForXQuery("/output/result", result) &&
         StringUtils::ToLower(result) == "fail" &&
         parser.stringValueForXQuery("/output/errCode", code) &&
         code == kErrCodeSignatureRefused;
}

}  // namespace

void MessageGatewayMac::setLaunchSettings(const ElevatedLaunchSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_settings = settings;
}

std::pair<std::string, std::string> MessageGatewayMac::getHelperDependency(
    const std::string& dependencyFolder) {
  std::string source = dependencyFolder;
  (void)VORERaruz::FileUtils::AppendPath(source, "resources");
  (void)VORERaruz::FileUtils::AppendPath(source, "VelnaRUV.dylib");
  VORERaruz::UtilLog(30, kComponent, "%s", source.c_str());
  return {source, "resources"};
}

bool MessageGatewayMac::launchElevated(MessageGateway* gateway,
                                       const std::string& dependencyFolder) {
  HelperToolCommunicator& tool = HelperToolCommunicator::getInstance();
  AuthorizationRef authorization;
  OSStatus status = tool.getAuthorizationRef(authorization);
  if (status != kAuthorizationSuccess) {
    if (status == kAuthorizationCanceled) {
      VORERaruz::UtilLog(50, kComponent, "Authorization cancelled by user");
    } else {
      VORERaruz::UtilLog(50, kComponent, "Unable to create authorization (%d)", status);
    }
    return false;
  }
  // The copy accepts only the channel this process prepared, and only this
  // process can present its key.
  if (gateway != nullptr && !gateway->prepareChannel()) return false;
  std::string executable = Settings().executable;
  if (executable.empty()) executable = RunningExecutable();
  const std::vector<std::string> arguments = {
      "--pipename=" + (gateway != nullptr ? gateway->getPipeName() : std::string())};

  switch (launchElevatedProcessViaHelperTool(authorization, executable, arguments,
                                             dependencyFolder)) {
    case Route::kStarted:
      return true;
    case Route::kStop:
      return false;
    case Route::kTryFallback:
      break;
  }
  return elevateAndLaunchProcessFallback(authorization, executable, arguments);
}

MessageGatewayMac::Route MessageGatewayMac::launchElevatedProcessViaHelperTool(
    const AuthorizationRef& authorization, const std::string& executable,
    const std::vector<std::string>& arguments, const std::string& dependencyFolder) {
  HelperToolCommunicator& tool = HelperToolCommunicator::getInstance();
  if (!tool.blessHelper(authorization)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to bless helper tool.");
    return Route::kTryFallback;
  }
  HelperToolCommunicator::Dependencies files;
  if (!dependencyFolder.empty()) {
    files.push_back(getHelperDependency(dependencyFolder));
    VORERaruz::UtilLog(30, kComponent, "source %s", files[0].first.c_str());
    VORERaruz::UtilLog(30, kComponent, "destination %s", files[0].second.c_str());
  }
  std::string reply;
  HelperToolStatus status =
      tool.launchProcessViaHelperTool(executable, arguments, false, reply, files, {});
  if (status != kHelperToolSuccess) {
    VORERaruz::UtilLog(50, kComponent,
                       "Failure returned by launchElevatedProcessViaHelperTool. Status: %d",
                       static_cast<int>(status));
    OSStatus authorizationStatus = tool.lastAuthorizationStatus();
    if (authorizationStatus == kAuthorizationCanceled) {
      VORERaruz::UtilLog(50, kComponent, "Authorization cancelled by user");
      return Route::kStop;
    }
    if (authorizationStatus != kAuthorizationSuccess) {
      VORERaruz::UtilLog(50, kComponent, "Unable to create authorization (%d)",
                         authorizationStatus);
      return Route::kStop;
    }
    if (status == kHelperToolTimedOut) {
      // The tool may still start the copy: a second one must not follow.
      VORERaruz::UtilLog(50, kComponent,
                         "The helper tool did not answer in time; no other route is tried.");
      return Route::kStop;
    }
    if (!authorization.asRoot && RefusedForItsSignature(reply)) {
      // The other route would run as root, through pkexec, the very file
      // the tool has just found changed since it was signed.
      VORERaruz::UtilLog(50, kComponent,
                         "The helper tool refused the installer: its signature does not "
                         "verify (errCode %s); it is not started as root by another route.",
                         kErrCodeSignatureRefused);
      return Route::kStop;
    }
    return Route::kTryFallback;
  }
  VORERaruz::XMLParser parser;
  std::string result;
  if (!parser.initWithXMLString(reply) ||
      !parser.stringValueForXQuery("/output/result", result)) {
    VORERaruz::UtilLog(50, kComponent,
                       "Failed to initialize the XML returned by QVHelperTool.");
    return Route::kTryFallback;
  }
  std::string code;
  result = StringUtils::ToLower(result);
  if (result == "success" && parser.stringValueForXQuery("/output/retCode", code)) {
    VORERaruz::UtilLog(30, kComponent, "Launch process was successful with retCode %s",
                       code.c_str());
    return Route::kStarted;
  }
  if (result == "fail" && parser.stringValueForXQuery("/output/errCode", code)) {
    VORERaruz::UtilLog(50, kComponent, "Launch process failed with errCode %s", code.c_str());
    return Route::kTryFallback;
  }
  VORERaruz::UtilLog(50, kComponent, "Invalid XML returned from QVHelperTool.");
  return Route::kTryFallback;
}

bool MessageGatewayMac::elevateAndLaunchProcessFallback(
    const AuthorizationRef& authorization, const std::string& executable,
    const std::vector<std::string>& arguments) {
  VORERaruz::UtilLog(30, kComponent, "In elevateAndLaunchProcessFallback now");
  OSStatus status = kAuthorizationSuccess;
  int exitCode = 0;
  if (authorization.asRoot) {
    // In a session of its own from its start, as the helper tool starts it.
    if (!VORERaruz::ProcessUtils::LaunchProcessInOwnSession(executable, arguments)) {
      status = kAuthorizationInternal;
    }
  } else {
    // pkexec stays in the user's session, where its authentication agent
    // is; the copy it becomes leaves that session first thing.
    status = StartThroughPkexec(authorization.pkexecPath, executable, arguments,
                                Settings().authorizationWaitMillis, exitCode);
  }
  if (status == kAuthorizationSuccess) {
    VORERaruz::UtilLog(30, kComponent, "AuthorizationExecuteWithPrivileges succeeded.");
    return true;
  }
  if (status == kAuthorizationCanceled) {
    VORERaruz::UtilLog(50, kComponent, "Authorization cancelled by user");
  }
  VORERaruz::UtilLog(50, kComponent,
                     "AuthorizationExecuteWithPrivileges failed with status: %d", status);
  return false;
}
