#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "workflows/manager/workflow_state_handlers.h"

class MessageGateway;
class WorkflowManager;

// The neighbours of the user's workflow states that reach outside the
// process: the network check, the elevated start, the feature-flag request
// and the pause after a product launch. Empty members take the installer's
// own; tests replace them.
struct UserWorkflowSettings {
  // The network check with the proxy credentials: the connector's result
  // code (NXBSUtils::checkNetworkConnection).
  std::function<int(const std::string& proxyUser, const std::string& proxyPassword)>
      checkNetwork;
  // Starts the elevated copy; `dependencyFolder` is the installer's media or
  // empty (MessageGatewayMac::launchElevated).
  std::function<bool(MessageGateway* gateway, const std::string& dependencyFolder)>
      launchElevated;
  // Opens the user's side of the channel to the copy just started
  // (MessageGateway::init with true).
  std::function<bool(MessageGateway* gateway)> connectHelper;
  // One GET of the feature-flag service: the connector's result and the
  // reply body (an HTTPConnector with the proxy credentials).
  std::function<int(const std::string& url, const std::map<std::string, std::string>& headers,
                    const std::string& proxyUser, const std::string& proxyPassword,
                    std::string& body)>
      fetchFeatures;
  // How long the product launch state lets a started product settle.
  std::chrono::milliseconds productLaunchPause{5000};
};

// The headers of the feature-flag request, the user's access token last.
std::map<std::string, std::string> FeatureRequestHeaders(const std::string& accessToken);

// The two feature flags that the run reports to analytics, with the name
// of their analytics property.
struct ReportedFeature {
  const char* flag;
  const char* property;
};
extern const ReportedFeature kReportedFeatures[2];

// The state handlers of the user's workflow in the product install (0),
// uninstall (1), update (2), suite (4) and VAD install (5) modes, and the
// four operations of the message handling. One set per run: the handlers
// share the run's feature-flag reply.
//
// Not included: the desktop application's install and removal (states 17
// and 28) and the customised-package download states of mode 6, which are
// added to the set by their own assembly functions.
WorkflowStateHandlers MakeUserWorkflowStateHandlers(UserWorkflowSettings settings = {});

// The operations on a driver XML before it goes to the helper, on their
// own for the message handling and the tests.
namespace user_workflow {

// Adds RequestInfo/ProxyUserName and ProxyPassword (the manager's
// credentials) unless both are empty, the XML does not parse (logged at
// 40), or it already carries a non-empty one of them.
void AddProxyDetailsToDriverXml(WorkflowManager& manager, std::string& driverXml);

// Adds RequestInfo/uiDisplayLanguage (the interface locale) and
// FeaturesData (the feature-flag reply as text) when the reply is XML; with
// no usable reply, or XML that does not parse, the driver XML stays as it
// came.
void AddRequestInfoToDriverXml(WorkflowManager& manager, const std::string& featuresData,
                               std::string& driverXml);

// The message data of the uninstall and update-check requests: the current
// product's driver XML as an element under driverXMLData with a new
// RequestInfo holding `fields` in order.
std::string BuildRequestDocument(
    WorkflowManager& manager, const std::vector<std::pair<std::string, std::string>>& fields);

// Writes the personal-information notice file (0600) with the user's
// answer; a failure is only logged.
void SavePIIPreferences(WorkflowManager& manager, const std::string& consentButtonLabel);

// Where the notice file lies: the user's application data folder +
// "Velna/PII/com.velna.pii.prefs"; false when that folder cannot be had.
bool PIIPreferencesPath(std::string& path);

}  // namespace user_workflow
