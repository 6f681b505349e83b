#pragma once

#include <string>

// The preferences store's three value keys, process-wide.
namespace velna::stores {

struct OpmKeys {
  std::string key1;        // from the platform serial number
  std::string key2;        // from the machine signature
  std::string defaultKey;  // from the program's fixed number
};

// Derives each key that is still missing, under the process-wide key lock.
// A key once made is kept for the life of the process.
void GenerateOpmKeys();

// A copy of the keys as they are now.
OpmKeys CurrentOpmKeys();

// Forgets the keys and the platform serial list, so that the next
// GenerateOpmKeys derives them again from the current machine sources. For
// tests that replace the sources.
void ResetOpmKeys();

}  // namespace velna::stores

// Empties the process-wide list of platform serial numbers (crypt_engine.cc).
void ClearPlatformSerialList();
