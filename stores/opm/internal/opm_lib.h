#pragma once

#include <string>

#include "stores/opm/opm.h"
#include "stores/opm/opm_db.h"

// One element of a record array: four C texts, each from malloc.
struct OPMData {
  char* domain;
  char* subDomain;
  char* key;
  char* value;
};

struct OPMLibStruct {
  opmDb session;  // first, so that the reference is the session
  std::string prefsFilePath;
  OPMData** recordData = nullptr;  // null-terminated array, or null
};

// The default file for a location type; false when its folder is unknown.
bool _opm_getPrefsFilePathForType(std::string& path, opm_path_type type);
// `path` when given, else the user's default file: 0, or -1.
int _opm_getPrefsFilePathWithFallbacks(const char* path, std::string& out);
// Derives the value keys that are still missing (process-wide).
void generateKeys(OPMLibStruct* ref);
// Repairs after a failed session call; true when the call is worth one retry.
bool _opm_handle_OPDReturnedStatus(void* ref, OpdStatus status);
// Frees a record array and its texts and sets it to null.
bool _opm_freeRecordData(OPMData*** data);
