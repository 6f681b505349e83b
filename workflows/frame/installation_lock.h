#pragma once

#include <string_view>

namespace workflow_locks {

// The machine-wide lock of an installation (a NativeLock of one holder,
// type 0, no name): whoever installs, updates or removes a product or the
// desktop application holds it for as long as that work goes on. The user's
// workflow takes it before it lets the bootstrapper lock go and hands it to
// the elevated copy with each request that installs, updates or removes;
// the copy holds it until the operation (with its cancel or rollback) has
// ended, and lets it go then unless the request asked it to keep the lock
// for the run's next operation.
inline constexpr int kInstallationLockId = 19791198;

// The field of a request's messageData that asks the elevated copy to keep
// the lock after the operation ("true").
inline constexpr const char* kKeepInstallationLockField = "keepInstallationLock";

// The answers of the elevated copy that say an operation holding the lock
// has completed. The copy keeps the lock for the run's next operation only
// after one of them, and the run counts on a kept lock only then: after an
// error, a cancel or a refusal the copy lets the lock go, whatever the
// request asked.
inline bool IsOperationCompletion(std::string_view name) {
  return name == "zepInstallComplete" || name == "zepUninstallComplete" ||
         name == "nxInstallComplete" || name == "nxUninstallComplete" ||
         name == "thirdPartyInstallComplete";
}

// Error code of a lock that another installer holds.
inline constexpr int kErrorLockHeld = 81;

// Error code of a lock for which no semaphore set can be made: the
// machine's table of semaphore sets is full. Nobody else holds the lock,
// and waiting for another installation to end does not free it.
inline constexpr int kErrorLockTableFull = 89;

// The error code of a lock that could not be taken (`tableFull`: the lock's
// tableFull()).
inline constexpr int LockFailureCode(bool tableFull) {
  return tableFull ? kErrorLockTableFull : kErrorLockHeld;
}

}  // namespace workflow_locks
