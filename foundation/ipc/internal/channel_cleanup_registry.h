#pragma once

#include <initializer_list>
#include <string>

namespace CommunicationBridge {

// The channel folders that a termination signal removes. Registration and
// removal may run on any thread; the signal handler reads the table without
// locks (each slot is published by an atomic state).

// Remembers the folder at `folderPath`, open as `dirFd`, holding the files
// `fileNames` (the FIFOs and the key file; at most three). -1 when the table
// is full (the folder is then only removed by an orderly close).
int RegisterChannelFolder(int dirFd, const std::string& folderPath,
                          std::initializer_list<std::string> fileNames);

// Forgets a registration (before its descriptor is closed); -1 is ignored.
void UnregisterChannelFolder(int slot);

// Removes every registered folder and its files, as the signal handler does;
// async-signal-safe.
void RemoveRegisteredChannelFolders();

}  // namespace CommunicationBridge
