/*
 * Passes XML requests to a separate helper program that runs as root, either directly when this
 * process is already root or through pkexec, and turns its output into a status and a reply. A
 * request goes from launchProcessViaHelperTool() or another caller to sendMessageToHelperTool(),
 * which may try a second, older tool, and on to sendMessageToHelperToolInternal(), which checks
 * the tool's file, runs it and reads its XML answer. Two locks are used: section_ lets one request
 * run at a time, while mutex_ guards just the settings and the last authorization status, so both
 * can be read while a tool is running.
 */
#include "workflows/elevation/helper_tool_communicator.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/sandbox_root.h"
#include "foundation/xml/xml_parser.h"
#include "workflows/elevation/tool_process.h"

namespace {

constexpr const char* kComponent = "HelperToolCommunicator";
// Both service names double as file names: createConnection() appends them to the tool folder.
constexpr const char* kCurrentService = "com.velna.zep.installer.v2";
constexpr const char* kOlderService = "com.velna.zep.installer";
// Has the same /output/result shape as a real reply, so a caller can parse the reply even when no
// tool answered.
constexpr const char* kDefaultReply = "<output><result>Fail</result></output>";
// U+200B, between a log text and the XML that follows it.
constexpr const char* kZeroWidthSpace = "\xE2\x80\x8B";
// pkexec's exit codes: the user dismissed the dialog, or was not authorised.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

// Why a program at `path` cannot be trusted to run as root; empty when it
// can: a regular executable file of root that nobody else may change, in
// folders that only root may change (a root-owned folder with the sticky
// bit, such as /tmp, counts as safe).
std::string TrustProblem(const std::string& path) {
  struct stat info {};
  // lstat does not follow a final link, so a link is refused by the next check even if its target
  // would pass.
  if (lstat(path.c_str(), &info) != 0) return "not installed";
  if (!S_ISREG(info.st_mode)) return "not a regular file";
  // 022 is the write bits of group and others, 0100 the owner's execute bit: 0755 passes, 0775
  // fails on the first mask and 0644 on the second.
  if (info.st_uid != 0 || (info.st_mode & 022) != 0 || (info.st_mode & 0100) == 0) {
    return "not a root-owned executable that only root can change";
  }
  char resolved[PATH_MAX];
  // Links among the parent folders are resolved first, so that the walk below checks the real
  // folders and not the ones that merely hold a link.
  if (realpath(path.c_str(), resolved) == nullptr) return "its folder cannot be resolved";
  std::string folder = resolved;
  // Starts from the file itself, so the first round strips the file name: /usr/libexec/velna/x
  // gives /usr/libexec/velna, then /usr/libexec, /usr and /. A slash at index 0 would leave an
  // empty string, hence the special case, which also ends the loop.
  while (true) {
    size_t slash = folder.rfind('/');
    folder = slash == 0 ? "/" : folder.substr(0, slash);
    if (stat(folder.c_str(), &info) != 0) return "a folder above it cannot be read";
    bool othersMayWrite = (info.st_mode & 022) != 0;
    // The sticky bit makes a shared folder acceptable because others cannot rename or remove
    // root's entries in it: 01777 passes, 0777 does not.
    if (info.st_uid != 0 || (othersMayWrite && (info.st_mode & S_ISVTX) == 0)) {
      return "the folder " + folder + " may be changed by others than root";
    }
    if (folder == "/") return "";
  }
}

// A folder from the settings is taken as it is; only the default one goes through ReRootPath().
std::string ToolFolder(const HelperToolSettings& settings) {
  if (!settings.toolFolder.empty()) return settings.toolFolder;
  return VORERaruz::ReRootPath("/usr/libexec/velna");
}

}  // namespace

HelperToolCommunicator& HelperToolCommunicator::getInstance() {
  static HelperToolCommunicator instance;
  return instance;
}

HelperToolCommunicator::HelperToolCommunicator(HelperToolSettings settings)
    : settings_(std::move(settings)) {}

void HelperToolCommunicator::setSettings(const HelperToolSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  settings_ = settings;
}

// Returns a copy, so the caller can use it after the lock is gone. The lock is not recursive:
// neither this nor the methods that call it, runsAsRoot() and createConnection(), may be called
// with mutex_ held.
HelperToolSettings HelperToolCommunicator::settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return settings_;
}

OSStatus HelperToolCommunicator::lastAuthorizationStatus() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastAuthorization_;
}

// alwaysElevate makes even a root process take the pkexec path.
bool HelperToolCommunicator::runsAsRoot() const {
  return geteuid() == 0 && !settings().alwaysElevate;
}

// Asks the user nothing: it only records how a tool would be started and checks that pkexec can be
// executed when it is needed. The fields are filled in on failure too.
OSStatus HelperToolCommunicator::getAuthorizationRef(AuthorizationRef& authorization) {
  VORERaruz::UtilLog(30, kComponent, "Inside getAuthorizationRef");
  HelperToolSettings current = settings();
  authorization.asRoot = runsAsRoot();
  authorization.pkexecPath = current.pkexecPath;
  OSStatus status = kAuthorizationSuccess;
  if (!authorization.asRoot && access(current.pkexecPath.c_str(), X_OK) != 0) {
    status = kAuthorizationInternal;
  }
  VORERaruz::UtilLog(30, kComponent, "Inside getAuthorizationRef. Return Status: %ld",
                     static_cast<long>(status));
  return status;
}

// Opens no channel: the "connection" is the path of a tool that passed TrustProblem(), or empty
// when it was refused.
std::string HelperToolCommunicator::createConnection(const std::string& serviceName) const {
  std::string path = ToolFolder(settings()) + "/" + serviceName;
  std::string problem = TrustProblem(path);
  if (!problem.empty()) {
    VORERaruz::UtilLog(50, kComponent, "Helper tool %s refused: %s", path.c_str(),
                       problem.c_str());
    return "";
  }
  return path;
}

// Installs nothing and ignores the authorization; it succeeds when the current tool is already in
// place and passes the checks. The older tool is not considered.
bool HelperToolCommunicator::blessHelper(const AuthorizationRef& /*authorization*/) {
  VORERaruz::UtilLog(30, kComponent, "Inside blessHelper");
  if (createConnection(kCurrentService).empty()) {
    VORERaruz::UtilLog(50, kComponent,
                       "Inside blessHelper | Error in blessing SMJobBlessHelper");
    VORERaruz::UtilLog(50, kComponent, "Inside blessHelper | Error: %s",
                       "the helper tool is not installed as a root-owned program");
    return false;
  }
  VORERaruz::UtilLog(30, kComponent,
                     "Inside blessHelper | SMJobBlessHelper blessed successfully");
  return true;
}

// Builds an action element holding actionType and actionArgs; the latter holds cmdArgs,
// processPath, waitForFinish and, if needed, dependencies. Returns an empty string if this
// skeleton cannot be built.
std::string HelperToolCommunicator::BuildCreateProcessRequest(
    const std::string& path, const std::vector<std::string>& arguments, bool waitForFinish,
    const Dependencies& fileDependencies, const Dependencies& folderDependencies) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  void* actionArgs = nullptr;
  void* cmdArgs = nullptr;
  std::string text;
  if (!parser.initWithXMLString("<action></action>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("actionType", "createProcess", root) ||
      !parser.addChildToNode("actionArgs", "", root, actionArgs) ||
      !parser.addChildToNode("cmdArgs", "", actionArgs, cmdArgs) ||
      !parser.addChildToNode("processPath", path, actionArgs) ||
      !parser.addChildToNode("waitForFinish", waitForFinish ? "true" : "false", actionArgs)) {
    return "";
  }
  // One cmdArg per argument, in order, so an argument with spaces stays whole: "-a" and "b c" give
  // two elements.
  for (const std::string& argument : arguments) {
    (void)parser.addChildToNode("cmdArg", argument, cmdArgs);
  }
  // The dependencies element is left out altogether when both lists are empty.
  if (!fileDependencies.empty() || !folderDependencies.empty()) {
    void* dependencies = nullptr;
    (void)parser.addChildToNode("dependencies", "", actionArgs, dependencies);
    auto add = [&](const char* kind, const Dependencies& list) {
      for (const auto& [source, destination] : list) {
        void* entry = nullptr;
        (void)parser.addChildToNode(kind, "", dependencies, entry);
        (void)parser.addChildToNode("source", source, entry);
        (void)parser.addChildToNode("destination", destination, entry);
      }
    };
    add("file", fileDependencies);
    add("folder", folderDependencies);
  }
  (void)parser.getXMLString(text);
  return text;
}

HelperToolStatus HelperToolCommunicator::sendMessageToHelperToolInternal(
    const std::string& serviceName, const std::string& request, std::string& reply) {
  VORERaruz::UtilLog(
      30, kComponent,
      "Method Entry: sendMessageToHelperToolInternal inactionXML = %s with helper "
      "%s",
      request.c_str(), serviceName.c_str());
  // Held until the method returns, so a second request waits for the whole run of the first,
  // including any time the user takes to authorize it.
  VORERaruz::AutoAcquireCriticalSection guard(section_);
  HelperToolSettings current = settings();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Reset for every request, so that an earlier refusal is not reported for this one.
    lastAuthorization_ = kAuthorizationSuccess;
  }
  // Stays in place on each early return below until the tool has produced output.
  reply = kDefaultReply;
  std::string tool = createConnection(serviceName);
  const bool elevate = !runsAsRoot();
  if (tool.empty() || (elevate && access(current.pkexecPath.c_str(), X_OK) != 0)) {
    VORERaruz::UtilLog(50, kComponent, "sendMessageToHelperToolInternal failed!");
    return kHelperToolNoConnection;
  }
  // The wait depends on the request itself: the longer-running setting applies only if its
  // waitForFinish reads "true" in any letter case.
  long long timeout = current.replyTimeoutMillis;
  VORERaruz::XMLParser requestParser;
  std::string waitForFinish;
  if (requestParser.initWithXMLString(request) &&
      requestParser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish) &&
      StringUtils::ToLower(waitForFinish) == "true") {
    VORERaruz::UtilLog(10, kComponent,
                       "sendMessageToHelperToolInternal: waitforfinish is true");
    timeout = current.waitForFinishTimeoutMillis;
  }
  // The authorization dialog is open during the same run, so its time is added: a reply timeout of
  // 5000 and an authorization timeout of 60000 would give 65000.
  if (elevate) timeout += current.authorizationTimeoutMillis;
  // Under pkexec the tool becomes the first argument; otherwise it is the program itself with no
  // arguments. The request travels as input, not on the command line.
  std::string program = elevate ? current.pkexecPath : tool;
  std::vector<std::string> arguments;
  if (elevate) arguments.push_back(tool);
  elevation::ToolRun run = elevation::RunToolWithInput(program, arguments, request, timeout);
  if (!run.started) {
    VORERaruz::UtilLog(50, kComponent, "sendMessageToHelperToolInternal failed!");
    return kHelperToolNoConnection;
  }
  if (run.timedOut) {
    VORERaruz::UtilLog(50, kComponent, "sendMessageToHelperToolInternal: Wait Timed Out");
    return kHelperToolTimedOut;
  }
  // Checked only when elevating, because without pkexec 126 and 127 would be the tool's own exit
  // codes.
  if (elevate && (run.exitCode == kPkexecDismissed || run.exitCode == kPkexecNotAuthorized)) {
    std::lock_guard<std::mutex> lock(mutex_);
    lastAuthorization_ =
        run.exitCode == kPkexecDismissed ? kAuthorizationCanceled : kAuthorizationDenied;
    VORERaruz::UtilLog(
        50, kComponent, "sendMessageToHelperToolInternal ERROR %s:%d",
        run.exitCode == kPkexecDismissed ? "authorization dismissed" : "not authorized",
        run.exitCode);
    return kHelperToolError;
  }
  // Apart from pkexec's two codes, the exit code does not decide the result; the output does.
  if (run.output.empty()) {
    VORERaruz::UtilLog(50, kComponent, "sendMessageToHelperToolInternal ERROR %s:%d",
                       "the helper tool ended without a reply", run.exitCode);
    return kHelperToolError;
  }
  reply = run.output;
  VORERaruz::UtilLog(10, kComponent, "sendMessageToHelperToolInternal: Response %s!!",
                     reply.c_str());
  VORERaruz::XMLParser parser;
  // Set before parsing so that the limit, 65536, applies to this reply.
  parser.setMaxDocumentSize(1 << 16);
  if (!parser.initWithXMLString(reply)) {
    VORERaruz::UtilLog(50, kComponent,
                       "sendMessageToHelperToolInternal initWithXMLString failed for string %s",
                       reply.c_str());
    return kHelperToolFailed;
  }
  std::string result;
  (void)parser.stringValueForXQuery("/output/result", result);
  // The comparison is exact, so "success" in lower case counts as failure. The reply is kept
  // either way, for the caller to read the details.
  if (result != "Success") return kHelperToolFailed;
  VORERaruz::UtilLog(10, kComponent, "sendMessageToHelperToolInternal: Success!!");
  return kHelperToolSuccess;
}

HelperToolStatus HelperToolCommunicator::sendMessageToHelperTool(const std::string& request,
                                                                 std::string& reply,
                                                                 bool allowFallback) {
  HelperToolStatus status = sendMessageToHelperToolInternal(kCurrentService, request, reply);
  const char* usedFallback = "false";
  // Any status but success leads here, a timeout or a refused authorization included, so a caller
  // that allows the fallback must accept that the request may be sent twice.
  if (status != kHelperToolSuccess && allowFallback) {
    reply.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    VORERaruz::UtilLog(10, kComponent,
                       "Method Entry: sendMessageToHelperTool. Trying with OLD helper");
    // This second run replaces the status, the reply and the last authorization status of the
    // first.
    status = sendMessageToHelperToolInternal(kOlderService, request, reply);
    usedFallback = "true";
  }
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string marked;
  // Adds usedFallback beside the tool's own elements, so the default reply gains one too. A reply
  // that cannot be parsed is handed back unchanged.
  if (parser.initWithXMLString(reply) && parser.getRootNode(root) && root != nullptr &&
      parser.addChildToNode("usedFallback", usedFallback, root) &&
      parser.getXMLString(marked)) {
    reply = marked;
    VORERaruz::UtilLog(10, kComponent, "Inside sendMessageToHelperTool. Response XML: %s",
                       reply.c_str());
  }
  return status;
}

HelperToolStatus HelperToolCommunicator::launchProcessViaHelperTool(
    const std::string& path, const std::vector<std::string>& arguments, bool waitForFinish,
    std::string& reply, const Dependencies& fileDependencies,
    const Dependencies& folderDependencies) {
  VORERaruz::UtilLog(30, kComponent, "Method Entry: launchProcessViaHelperTool path = %s",
                     path.c_str());
  std::string request = BuildCreateProcessRequest(path, arguments, waitForFinish,
                                                  fileDependencies, folderDependencies);
  // Logged through "%s" because the request holds caller text, in which a percent sign would
  // otherwise be read as a format.
  VORERaruz::UtilLog(
      30, kComponent, "%s",
      (std::string("Inside launchProcessViaHelperTool | Action request passed to "
                   "QVHelperTool: ") +
       kZeroWidthSpace + request)
          .c_str());
  // No fallback, so a launch that failed or timed out is not repeated by the older tool, which
  // could start the process a second time.
  HelperToolStatus status = sendMessageToHelperTool(request, reply, false);
  VORERaruz::UtilLog(
      30, kComponent,
      "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from "
      "QVHelperTool: %s%s",
      static_cast<int>(status), kZeroWidthSpace, reply.c_str());
  return status;
}
