#pragma once

#include "workflows/manager/workflow_state_handlers.h"

class WorkflowManager;

// The user's side of the desktop application (ZEP): the install of state 17
// (from the product's media in modes 0 and 4, the newest one from the
// maker's service in mode 5) and the removal of state 28 (mode 1), each a
// request to the elevated copy and a wait for its answer.
//
// A cancel does not end the run in the middle of the request: the state
// waits for the helper's answer to it as well, so that the run's "quit"
// reaches the helper only once the install or removal has ended.
namespace zep_states {

int stateInstallZEP(WorkflowManager& manager);
int stateDownloadAndInstallZEP(WorkflowManager& manager);
// Sends nothing while the desktop application is installed (its removal
// would take the shared component the application needs).
int stateUninstallZEP(WorkflowManager& manager);
// True while the desktop application is installed: state 28 then sends
// nothing.
bool DesktopApplicationPresent();

}  // namespace zep_states

// Adds the three handlers (kInstallZEP, kDownloadAndInstallZEP,
// kUninstallZEP) to `handlers`.
void AddZEPStateHandlers(WorkflowStateHandlers& handlers);
