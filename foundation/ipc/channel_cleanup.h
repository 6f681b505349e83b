#pragma once

namespace CommunicationBridge {

// Makes SIGTERM, SIGINT and SIGHUP remove the FIFOs and the private folder of
// every channel this process has established and not yet closed, then end
// the process by the same signal as before. A signal that is ignored stays
// ignored. Call once, early, from the main thread of a process that opens
// channels (the installer's copies); later calls do nothing.
void RemoveChannelFoldersOnTerminationSignals();

// Removes them now, as a signal would: for a process that ends at once
// without closing its channels. Async-signal-safe.
void RemoveChannelFoldersNow();

}  // namespace CommunicationBridge
