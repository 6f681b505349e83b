#pragma once

#include <string>
#include <utility>
#include <vector>

#include "workflows/elevation/helper_tool_communicator.h"

class MessageGateway;

// Where the elevated copy comes from and how long a start may wait for the
// user's authorisation; the defaults are the installer's, tests replace
// them.
struct ElevatedLaunchSettings {
  // The program started as root; empty: the running executable.
  std::string executable;
  // How long the fallback route waits for pkexec to start the copy (the
  // user answers its dialog meanwhile).
  long long authorizationWaitMillis = 300000;
};

// The platform half of the message gateway: starts the second, root copy of
// the installer with the one argument "--pipename=<pipe name>". Route one
// has the privileged helper tool start it (from a verified copy in a
// root-owned folder); route two, whenever route one certainly started
// nothing, runs the installer itself as root (directly when this process is
// root, else through pkexec, which asks the user again: its authorisation
// serves the one program it starts).
//
// Called on the workflow thread; blocks for the tool's answer or the
// user's authorisation, both bounded. Log component "MessageGatewayMac".
class MessageGatewayMac {
 public:
  // True when the root copy was started. False, without trying the other
  // route, when the user cancelled or was refused the authorisation, when
  // the helper tool did not answer in time (it may still start the copy, and
  // a second copy must not follow), or, in a run that is not root, when the
  // tool refused the installer because it is not a signed installer bundle
  // or its signature does not verify (errCode 2: pkexec would run that very
  // file as root). Every other
  // failure of the tool (not installed, "Fail" with another errCode, a reply
  // that does not parse, "Success" without retCode, an end without a reply)
  // goes on to route two.
  // `dependencyFolder` (the installer's media, or empty for none) names the
  // product-install-manager library that the tool copies beside the copy.
  static bool launchElevated(MessageGateway* gateway, const std::string& dependencyFolder);

  // (dependency folder + "resources/VelnaRUV.dylib", "resources").
  static std::pair<std::string, std::string> getHelperDependency(
      const std::string& dependencyFolder);

  static void setLaunchSettings(const ElevatedLaunchSettings& settings);

 private:
  enum class Route { kStarted, kTryFallback, kStop };
  static Route launchElevatedProcessViaHelperTool(const AuthorizationRef& authorization,
                                                  const std::string& executable,
                                                  const std::vector<std::string>& arguments,
                                                  const std::string& dependencyFolder);
  static bool elevateAndLaunchProcessFallback(const AuthorizationRef& authorization,
                                              const std::string& executable,
                                              const std::vector<std::string>& arguments);
};
