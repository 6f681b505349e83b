#pragma once

namespace workflow_locks {

// The machine-wide lock of an installation (a NativeLock of one holder,
// type 0, no name): whoever installs, updates or removes a product or the
// desktop application holds it for as long as that work goes on. The user's
// workflow takes it before it lets the bootstrapper lock go and hands it to
// the elevated copy with its first request that installs, updates or
// removes; the copy holds it until it ends.
inline constexpr int kInstallationLockId = 19791198;

// Error code of a lock that another installer holds.
inline constexpr int kErrorLockHeld = 81;

}  // namespace workflow_locks
