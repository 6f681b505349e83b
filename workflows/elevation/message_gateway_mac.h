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
// root-owned folder); route two, when the tool is not there (or, in a root
// run, refused), runs the installer itself as root (directly when this
// process is root, else through pkexec).
//
// Called on the workflow thread; blocks for the tool's answer or the
// user's authorisation, both bounded. Log component "MessageGatewayMac".
class MessageGatewayMac {
 public:
  // True when the root copy was started. False, without trying the other
  // route, when the user cancelled or was refused the authorisation, when
  // the helper tool did not answer in time (it may still start the copy, and
  // a second copy must not follow), or when the tool ran under the user's
  // authorisation and did not start it (the user is asked once per launch;
  // a root run, asked nothing, still tries the other route).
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
