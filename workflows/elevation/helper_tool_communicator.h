#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/threading/native_critical_section.h"

// Results of an authorization on this platform (the values of the system
// this design comes from, so callers tell a cancelled dialog from others).
using OSStatus = int32_t;
inline constexpr OSStatus kAuthorizationSuccess = 0;
inline constexpr OSStatus kAuthorizationDenied = -60005;
inline constexpr OSStatus kAuthorizationCanceled = -60006;
inline constexpr OSStatus kAuthorizationInternal = -60008;

// How this process gets root for one start: nothing to do while it is root
// already; otherwise pkexec, which asks the user (polkit) each time it
// starts a program and tells a dismissed dialog (exit 126) from a refusal
// (exit 127).
struct HelperAuthorization {
  bool asRoot = false;
  std::string pkexecPath;  // used when not root
};
using AuthorizationRef = HelperAuthorization;

// What a request to the helper tool came to.
enum HelperToolStatus : int {
  kHelperToolNoConnection = 0,  // the tool is not installed, not trusted or could not start
  kHelperToolError = 1,         // the tool (or pkexec in front of it) failed without a reply
  kHelperToolFailed = 2,        // the reply did not parse or its result is not "Success"
  kHelperToolTimedOut = 3,      // no reply within the bound
  kHelperToolSuccess = 4,       // the tool answered "Success"
};

// Where the tool lives and how it is started; the defaults are the
// installer's, tests replace them.
struct HelperToolSettings {
  // The folder of the installed tools; empty: /usr/libexec/velna below the
  // sandbox root.
  std::string toolFolder;
  std::string pkexecPath = "/usr/bin/pkexec";
  // Start through pkexec even when this process is root (tests of the
  // pkexec route).
  bool alwaysElevate = false;
  long long replyTimeoutMillis = 60000;
  // Through pkexec the bound also covers the user's authorisation.
  long long authorizationTimeoutMillis = 300000;
  // A request with waitForFinish "true" waits for the started process; that
  // wait is bounded too.
  long long waitForFinishTimeoutMillis = 3600000;
};

// The client of the privileged helper tool. On this platform the tool is a
// root-owned program of ours, one file per service name in the tool folder
// ("com.velna.zep.installer.v2", the older "com.velna.zep.installer"), with
// a polkit action limited to it. Each request starts it (through pkexec
// unless this process is root), writes the XML `action` on its standard
// input and reads the XML `output` from its standard output.
//
// Threads: requests may come from any thread; they are serialised by a
// critical section held for the whole of each request.
class HelperToolCommunicator {
 public:
  using Dependencies = std::vector<std::pair<std::string, std::string>>;

  // The process's communicator (created on first use).
  static HelperToolCommunicator& getInstance();

  explicit HelperToolCommunicator(HelperToolSettings settings = {});
  HelperToolCommunicator(const HelperToolCommunicator&) = delete;
  HelperToolCommunicator& operator=(const HelperToolCommunicator&) = delete;

  void setSettings(const HelperToolSettings& settings);
  HelperToolSettings settings() const;

  // kAuthorizationSuccess when this process is root or pkexec is there to
  // ask the user; kAuthorizationInternal otherwise.
  OSStatus getAuthorizationRef(AuthorizationRef& authorization);
  // True when the current tool is installed and trusted: a regular,
  // executable file owned by root and writable by nobody else, in folders
  // that only root can change.
  bool blessHelper(const AuthorizationRef& authorization);

  // Asks the tool to start `path` with `arguments`; the dependencies are
  // (source, destination) pairs. Never falls back to the older tool.
  HelperToolStatus launchProcessViaHelperTool(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              bool waitForFinish, std::string& reply,
                                              const Dependencies& fileDependencies,
                                              const Dependencies& folderDependencies);
  // Sends `request` to the current tool, and with `allowFallback` to the
  // older one when that failed. A reply that parses gets a `usedFallback`
  // child ("true"/"false").
  HelperToolStatus sendMessageToHelperTool(const std::string& request, std::string& reply,
                                           bool allowFallback);
  HelperToolStatus sendMessageToHelperToolInternal(const std::string& serviceName,
                                                   const std::string& request,
                                                   std::string& reply);

  // The authorization outcome of the last request: kAuthorizationCanceled
  // when the user dismissed pkexec's dialog, kAuthorizationDenied when
  // pkexec refused, else kAuthorizationSuccess.
  OSStatus lastAuthorizationStatus() const;

  // The request XML of a "createProcess" action.
  static std::string BuildCreateProcessRequest(const std::string& path,
                                               const std::vector<std::string>& arguments,
                                               bool waitForFinish,
                                               const Dependencies& fileDependencies,
                                               const Dependencies& folderDependencies);
  // The path of the tool of `serviceName`, when it is installed and trusted;
  // empty otherwise (logged).
  std::string createConnection(const std::string& serviceName) const;

 private:
  bool runsAsRoot() const;

  mutable std::mutex mutex_;  // guards settings_ and lastAuthorization_
  HelperToolSettings settings_;
  OSStatus lastAuthorization_ = kAuthorizationSuccess;
  VORERaruz::NativeCriticalSection section_{"ZEPC.EM.HELPERTOOLINTF.LOCK.ID"};
};
