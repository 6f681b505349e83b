#pragma once

namespace CommunicationBridge {

// Makes SIGTERM, SIGINT and SIGHUP remove the FIFOs and the private folder of
// every channel this process has established and not yet closed, then end
// the process by the same signal as before. A signal that is ignored stays
// ignored. Call once, early, from the main thread of a process that opens
// channels (the installer's copies); later calls do nothing.
void RemoveChannelFoldersOnTerminationSignals();

}  // namespace CommunicationBridge
