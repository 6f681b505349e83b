#pragma once

#include <functional>
#include <map>
#include <string>

class WorkflowManager;

// The handler of a state, by its role. One state number can have different
// handlers by mode (17, 29 and 37), so the tables name handlers by role.
enum class HandlerId : int {
  kStart,
  kLaunchElevated,
  kLaunchHelper,
  kReadProxyCredentials,
  kCheckNetwork,
  kAcquireLocks,
  kShowLockError,
  kCheckSignedInUser,
  kSignIn,
  kFetchFeatureFlags,
  kCheckPIIConsent,
  kShowPIIScreen,
  kShowInstallOptions,
  kShowSuiteOptions,
  kShowDownloadOptions,
  kShowMainScreen,
  kInstallZEP,
  kDownloadAndInstallZEP,
  kStoreCredentials,
  kReadZEPPreferences,
  kCheckConflictingProcesses,
  kSelectNextProduct,
  kInstallProduct,
  kShowInstallFinish,
  kShowSuiteInstallFinish,
  kLaunchZEP,
  kLaunchProduct,
  kShowUninstallPreferences,
  kUninstallProduct,
  kUninstallZEP,
  kShowUninstallFinish,
  kCheckForUpdate,
  kShowUpdateAvailable,
  kShowNoUpdate,
  kInstallUpdate,
  kShowUpdateFinish,
  kCheckPackageExpiry,
  kCheckDiskSpace,
  kDownloadPackage,
  kShowDownloadFinish,
  kReleaseLocks,
  kQuit,
  kCount
};

// The name of a role, for log lines ("stateInstallProduct").
const char* HandlerName(HandlerId id);

// A state handler: runs on the workflow thread with the manager and returns
// the event of its transition (-1 the default edge, 15 run the state again).
using WorkflowStateHandler = std::function<int(WorkflowManager&)>;

// What the manager calls but does not implement itself: the handlers of the
// states of the tables, and the operations that the message handling uses.
// The manager's own handlers (start, lock acquisition, lock release and
// quit) are always its own; an entry for one of them here is not used.
//
// A run whose mode's table needs a handler that is missing here, or that
// lacks one of the four operations, fails when the table is built and
// shows the generic error.
struct WorkflowStateHandlers {
  std::map<HandlerId, WorkflowStateHandler> states;

  // The user accepted the personal-information notice with this button.
  // Called on the thread that delivers the view's message.
  std::function<void(WorkflowManager&, const std::string& consentButtonLabel)>
      savePIIPreferences;
  // Launches one product of a suite through the helper and returns when the
  // helper has answered. Called on the thread that delivers the view's
  // message.
  std::function<void(WorkflowManager&, const std::string& sapCode,
                     const std::string& codexVersion, const std::string& platform)>
      launchSuiteProduct;
  // Adds the proxy credentials to a driver XML (in place) before it goes to
  // the helper.
  std::function<void(WorkflowManager&, std::string& driverXml)> addProxyDetailsToDriverXml;
  // Stores the manager's proxy credentials in the preferences store.
  std::function<void(WorkflowManager&)> saveProxyCredentials;
};
