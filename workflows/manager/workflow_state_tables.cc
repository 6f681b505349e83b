/*
 * Builds the table that the run loop walks for each mode: the states with the handlers that run in
 * them, and the edges, each written as from, to and event. TableForMode picks a builder by mode.
 * The install builders begin with the shared AddInstallStart, and installs and updates end with
 * the shared AddLaunchTail. AddInstallStart assigns both lists, so it has to come before anything
 * that appends. The flags change edges only, so a table can list states that no edge reaches.
 * HandlerName turns a handler's role into the text for log lines.
 */
#include "workflows/manager/workflow_state_tables.h"

#include <iterator>

#include "workflows/manager/workflow_manager.h"

namespace workflow_tables {
namespace {

using H = HandlerId;
using S = WorkflowManager;  // state and event numbers

// The event of a handler that has nothing special to report. A state whose handler can return
// other events needs an edge for each of them, since a result without an edge ends the run with
// the generic error.
constexpr int kDefault = S::kEventDefault;

// The start-up states that the install modes (0, 4 and 5) share, up to the
// credential store.
void AddInstallStart(StateTable& t, HandlerId options, HandlerId installZep) {
  // An assignment, which drops whatever the table held. The handlers for the options and for the
  // desktop application come in as parameters because their state numbers, 37 and 17, stay the
  // same while the role changes with the mode.
  t.states = {{S::kStateStart, H::kStart, kNoEvent, 0},
              {S::kStateLaunchElevated, H::kLaunchElevated},
              {S::kStateReadProxyCredentials, H::kReadProxyCredentials},
              {S::kStateCheckNetwork, H::kCheckNetwork},
              {S::kStateAcquireLocks, H::kAcquireLocks},
              {S::kStateShowLockError, H::kShowLockError},
              {S::kStateCheckSignedInUser, H::kCheckSignedInUser},
              {S::kStateSignIn, H::kSignIn, 1, kNoEvent},
              {S::kStateFetchFeatureFlags, H::kFetchFeatureFlags},
              {S::kStateCheckPIIConsent, H::kCheckPIIConsent},
              {S::kStateShowPIIScreen, H::kShowPIIScreen},
              {S::kStateShowOptions, options},
              {S::kStateShowMainScreen, H::kShowMainScreen},
              {S::kStateInstallZEP, installZep, 3, 5},
              {S::kStateReleaseLocks, H::kReleaseLocks},
              {S::kStateStoreCredentials, H::kStoreCredentials},
              {S::kStateReadZEPPreferences, H::kReadZEPPreferences}};
  // A signed-in user whose notice was shown goes 0, 1, 5, 3, 4, 10, 19, 14, 37, 16, 17, 36, 18,
  // 20. Offline, state 4 jumps to 37, and a sign-in that ends offline does the same from 13. No
  // edge leaves state 9, so a lock error cannot lead on to the install. State 20 gets its edge
  // from the caller.
  t.transitions = {{0, 1, kDefault},
                   {1, 5, kDefault},
                   {5, 9, S::kEventLockError},
                   {5, 3, kDefault},
                   {3, 4, kDefault},
                   {4, 10, S::kEventOnline},
                   {4, 37, S::kEventOffline},
                   {10, 13, S::kEventSignInNeeded},
                   {10, 19, S::kEventSignedIn},
                   {13, 37, S::kEventOffline},
                   {13, 19, S::kEventOnline},
                   {19, 14, kDefault},
                   {14, 15, S::kEventShowPII},
                   {14, 37, S::kEventPIIShown},
                   {15, 37, kDefault},
                   {37, 16, kDefault},
                   {16, 17, kDefault},
                   // After the desktop application's install the locks go;
                   // the installation lock is taken first (another
                   // installer that holds it stops the run there).
                   {17, 36, kDefault},
                   {36, 9, S::kEventLockError},
                   {36, 18, kDefault},
                   {18, 20, kDefault}};
}

// The end of the install and update tables: from `from` (on `event`) to
// `target`, through the desktop application's launch unless it is skipped;
// the finish screen goes on to the product's launch (event 14) or quits.
void AddLaunchTail(StateTable& t, int from, int event, int target, int finish,
                   bool skipZepLaunch) {
  // Adds edges only; the caller has to list the states they name. An install without flags passes
  // from 22 and target 34 and gets 22, 33, 34. A suite passes from 23 and target 29 and gets 23,
  // 33, 29 on the event that no product is left.
  if (skipZepLaunch) {
    t.transitions.push_back({from, target, event});
  } else {
    t.transitions.push_back({from, S::kStateLaunchZEP, event});
    t.transitions.push_back({S::kStateLaunchZEP, target, kDefault});
  }
  // Added even when the target is the product's launch. Nothing leads to the finish screen then,
  // and its edges go unused.
  t.transitions.push_back({finish, S::kStateLaunchProduct, S::kEventLaunchProduct});
  t.transitions.push_back({finish, S::kStateQuit, kDefault});
  t.transitions.push_back({S::kStateLaunchProduct, S::kStateQuit, kDefault});
}

// The install builders call this next to AddLaunchTail, which needs these three states for its
// edges. The update table lists the same states itself.
void AddLaunchAndQuitStates(StateTable& t) {
  t.states.push_back({S::kStateLaunchZEP, H::kLaunchZEP});
  t.states.push_back({S::kStateLaunchProduct, H::kLaunchProduct});
  t.states.push_back({S::kStateQuit, H::kQuit, 10, kNoEvent});
}

// Modes 0 and 5: one table; only the desktop-application state differs.
StateTable ProductInstall(const TableFlags& flags, HandlerId installZep) {
  // The shared start has to come first, as it replaces both lists; the product's own states and
  // edges are appended to it.
  StateTable t;
  AddInstallStart(t, H::kShowInstallOptions, installZep);
  t.states.push_back({S::kStateInstallProduct, H::kInstallProduct, 8, 9});
  t.states.push_back({S::kStateShowInstallFinish, H::kShowInstallFinish});
  AddLaunchAndQuitStates(t);
  t.transitions.push_back({20, 22, kDefault});
  // With skipLaunch the install ends on the finish screen, where the user can still ask for the
  // launch. Without it the product is launched directly and the finish screen is not shown.
  const int target = flags.skipLaunch ? S::kStateShowInstallFinish : S::kStateLaunchProduct;
  AddLaunchTail(t, S::kStateInstallProduct, kDefault, target, S::kStateShowInstallFinish,
                flags.skipZepLaunch);
  return t;
}

StateTable SuiteInstall(const TableFlags& flags) {
  StateTable t;
  AddInstallStart(t, H::kShowSuiteOptions, H::kInstallZEP);
  t.states.push_back({S::kStateCheckConflictingProcesses, H::kCheckConflictingProcesses});
  t.states.push_back({S::kStateSelectNextProduct, H::kSelectNextProduct});
  t.states.push_back({S::kStateInstallProduct, H::kInstallProduct, 8, 9});
  // The same state number as in a single install but another handler, which is why the two tables
  // cannot share this line.
  t.states.push_back({S::kStateShowInstallFinish, H::kShowSuiteInstallFinish});
  AddLaunchAndQuitStates(t);
  t.transitions.push_back({20, 21, kDefault});
  t.transitions.push_back({21, 23, kDefault});
  // States 23 and 22 form a loop, and the event from 23 decides whether it goes on. Two selected
  // products give 23, 22, 23, 22, 23, and the last visit reports that none is left. The conflict
  // check in 21 stands before the loop and runs once. The step to the next product is made by
  // applyCursorAdvance at the top of the walk, not by an edge.
  t.transitions.push_back({23, 22, S::kEventNextProduct});
  t.transitions.push_back({22, 23, kDefault});
  // The launch and the finish screen come once no selected product is left.
  AddLaunchTail(t, S::kStateSelectNextProduct, S::kEventNoProductLeft,
                S::kStateShowInstallFinish, S::kStateShowInstallFinish, flags.skipZepLaunch);
  return t;
}

StateTable Uninstall() {
  StateTable t;
  // There is no network check, sign-in screen or feature flag state here. State 10 still runs, but
  // both of its results lead to 16: the removal goes on whether or not a user is signed in, and
  // each result needs its own edge because one without an edge fails the run.
  t.states = {{S::kStateStart, H::kStart},
              {S::kStateLaunchElevated, H::kLaunchElevated},
              {S::kStateReadProxyCredentials, H::kReadProxyCredentials},
              {S::kStateAcquireLocks, H::kAcquireLocks},
              {S::kStateShowLockError, H::kShowLockError},
              {S::kStateCheckSignedInUser, H::kCheckSignedInUser},
              {S::kStateShowMainScreen, H::kShowMainScreen},
              {S::kStateShowUninstallPreferences, H::kShowUninstallPreferences},
              {S::kStateUninstallProduct, H::kUninstallProduct, 0, 10},
              {S::kStateUninstallZEP, H::kUninstallZEP},
              {S::kStateShowUninstallFinish, H::kShowUninstallFinish},
              {S::kStateReleaseLocks, H::kReleaseLocks},
              {S::kStateQuit, H::kQuit}};
  // The bootstrapper and LBS locks are held from state 5 to state 36: under
  // the question, the removal and the finish screen.
  t.transitions = {{0, 1, kDefault},
                   {1, 5, kDefault},
                   {5, 9, S::kEventLockError},
                   {5, 3, kDefault},
                   {3, 10, kDefault},
                   {10, 16, S::kEventSignInNeeded},
                   {10, 16, S::kEventSignedIn},
                   {16, 38, kDefault},
                   {38, 27, kDefault},
                   {27, 28, kDefault},
                   {28, 31, kDefault},
                   {31, 36, kDefault},
                   {36, 42, kDefault}};
  return t;
}

StateTable Update(const TableFlags& flags) {
  StateTable t;
  t.states = {{S::kStateStart, H::kStart, kNoEvent, 0},
              {S::kStateLaunchElevated, H::kLaunchElevated},
              {S::kStateLaunchHelper, H::kLaunchHelper},
              {S::kStateReadProxyCredentials, H::kReadProxyCredentials},
              {S::kStateCheckNetwork, H::kCheckNetwork},
              {S::kStateAcquireLocks, H::kAcquireLocks},
              {S::kStateShowLockError, H::kShowLockError},
              {S::kStateCheckSignedInUser, H::kCheckSignedInUser},
              {S::kStateSignIn, H::kSignIn, 1, kNoEvent},
              {S::kStateFetchFeatureFlags, H::kFetchFeatureFlags},
              {S::kStateStoreCredentials, H::kStoreCredentials},
              {S::kStateCheckForUpdate, H::kCheckForUpdate, 13, kNoEvent},
              {S::kStateShowUpdateAvailable, H::kShowUpdateAvailable, 14, kNoEvent},
              {S::kStateShowNoUpdate, H::kShowNoUpdate, 15, kNoEvent},
              {S::kStateShowMainScreen, H::kShowMainScreen},
              {S::kStateInstallUpdate, H::kInstallUpdate, 8, 9},
              {S::kStateShowUpdateFinish, H::kShowUpdateFinish},
              {S::kStateLaunchZEP, H::kLaunchZEP},
              {S::kStateLaunchProduct, H::kLaunchProduct},
              {S::kStateReleaseLocks, H::kReleaseLocks},
              {S::kStateQuit, H::kQuit, 10, kNoEvent}};
  auto& e = t.transitions;
  // Decides when the elevated copy starts. With the information skipped there is no question to
  // wait for, so state 1 comes first. Otherwise the run begins with the helper in state 2 and
  // reaches state 1 only from 39.
  if (flags.skipUpdateInfo) {
    e = {{0, 1, kDefault}, {1, 5, kDefault}};
  } else {
    e = {{0, 2, kDefault}, {2, 5, kDefault}};
  }
  // The part that both variants share, added behind their first two edges. A signed-in user goes
  // 10, 19, 11, while a fresh sign-in goes 10, 13, 36, 18, 19, 11. Unlike in the installs, a
  // sign-in that ends offline goes back to the network check, and state 4 has no offline edge.
  e.insert(e.end(), {{5, 9, S::kEventLockError},
                     {5, 3, kDefault},
                     {3, 4, kDefault},
                     {4, 10, S::kEventOnline},
                     {10, 13, S::kEventSignInNeeded},
                     // A signed-in user's run keeps the bootstrapper and LBS
                     // locks to its end; a fresh sign-in gives them back in
                     // state 36 before its credentials are stored.
                     {10, 19, S::kEventSignedIn},
                     {13, 36, S::kEventOnline},
                     {13, 4, S::kEventOffline},
                     {36, 18, kDefault},
                     {18, 19, kDefault},
                     {19, 11, kDefault},
                     {11, 40, S::kEventNoUpdate},
                     {11, 39, S::kEventUpdateAvailable},
                     {40, 42, kDefault}});
  // Has to test the same flag as the first edges above. State 1 leads to 5 in one variant and to
  // 16 in the other; mixing the two would give it two default edges.
  if (flags.skipUpdateInfo) {
    e.push_back({39, 16, kDefault});
  } else {
    // The update runs elevated only once the user asked for it.
    e.push_back({39, 1, S::kEventUpdateNow});
    e.push_back({1, 16, kDefault});
  }
  e.push_back({16, 24, kDefault});
  // Target and finish are the same state, so an update ends on its finish screen whatever
  // skipLaunch says, and the product is launched only from there.
  AddLaunchTail(t, S::kStateInstallUpdate, kDefault, S::kStateShowUpdateFinish,
                S::kStateShowUpdateFinish, flags.skipZepLaunch);
  return t;
}

// Takes no machine locks and starts neither the elevated copy nor the helper: none of those states
// is listed.
StateTable PackageDownload() {
  StateTable t;
  t.states = {{S::kStateStart, H::kStart},
              {S::kStateReadProxyCredentials, H::kReadProxyCredentials},
              {S::kStateCheckNetwork, H::kCheckNetwork},
              {S::kStateStoreCredentials, H::kStoreCredentials},
              {S::kStateCheckPackageExpiry, H::kCheckPackageExpiry},
              {S::kStateShowOptions, H::kShowDownloadOptions},
              {S::kStateShowMainScreen, H::kShowMainScreen},
              {S::kStateCheckDiskSpace, H::kCheckDiskSpace},
              {S::kStateDownloadPackage, H::kDownloadPackage},
              {S::kStateShowDownloadFinish, H::kShowDownloadFinish},
              {S::kStateQuit, H::kQuit}};
  // A straight line with one edge out of each state before 42. The expiry check in 25 comes before
  // the options in 37, so an expired package ends the run before the user chooses anything. The
  // network check has only the online edge.
  t.transitions = {{0, 3, kDefault},   {3, 4, kDefault},   {4, 18, S::kEventOnline},
                   {18, 25, kDefault}, {25, 37, kDefault}, {37, 16, kDefault},
                   {16, 41, kDefault}, {41, 26, kDefault}, {26, 32, kDefault},
                   {32, 42, kDefault}};
  return t;
}

}  // namespace

StateTable TableForMode(int mode, const TableFlags& flags) {
  switch (mode) {
    case 0:
      return ProductInstall(flags, H::kInstallZEP);
    case 5:
      return ProductInstall(flags, H::kDownloadAndInstallZEP);
    case 1:
      return Uninstall();
    case 2:
      return Update(flags);
    case 4:
      return SuiteInstall(flags);
    case 6:
      return PackageDownload();
    default:
      // A mode without a builder, such as 3, gets a table with no states and no edges.
      return {};
  }
}

}  // namespace workflow_tables

// The names are string literals, so the returned pointer stays valid and the caller must not free
// it.
const char* HandlerName(HandlerId id) {
  // Indexed by the value of HandlerId, so the order has to follow the enum exactly. A new role
  // needs its name at the same position here.
  static constexpr const char* kNames[] = {
      "stateStart",
      "stateLaunchElevated",
      "stateLaunchHelper",
      "stateReadProxyCredentials",
      "stateCheckNetwork",
      "stateAcquireLocks",
      "stateShowLockError",
      "stateCheckSignedInUser",
      "stateSignIn",
      "stateFetchFeatureFlags",
      "stateCheckPIIConsent",
      "stateShowPIIScreen",
      "stateShowInstallOptions",
      "stateShowSuiteOptions",
      "stateShowDownloadOptions",
      "stateShowMainScreen",
      "stateInstallZEP",
      "stateDownloadAndInstallZEP",
      "stateStoreCredentials",
      "stateReadZEPPreferences",
      "stateCheckConflictingProcesses",
      "stateSelectNextProduct",
      "stateInstallProduct",
      "stateShowInstallFinish",
      "stateShowSuiteInstallFinish",
      "stateLaunchZEP",
      "stateLaunchProduct",
      "stateShowUninstallPreferences",
      "stateUninstallProduct",
      "stateUninstallZEP",
      "stateShowUninstallFinish",
      "stateCheckForUpdate",
      "stateShowUpdateAvailable",
      "stateShowNoUpdate",
      "stateInstallUpdate",
      "stateShowUpdateFinish",
      "stateCheckPackageExpiry",
      "stateCheckDiskSpace",
      "stateDownloadPackage",
      "stateShowDownloadFinish",
      "stateReleaseLocks",
      "stateQuit",
  };
  // Catches a name that was forgotten or added twice at compile time. It compares counts only, so
  // two swapped names would pass and give wrong log lines.
  static_assert(std::size(kNames) == static_cast<size_t>(HandlerId::kCount));
  // The cast makes a negative value very large, so the one comparison below covers both ends of
  // the range. kCount is the first value that gives "unknown".
  const auto index = static_cast<size_t>(id);
  return index < std::size(kNames) ? kNames[index] : "unknown";
}
