#pragma once

// The preferences store: small text values per user, addressed by a domain,
// a sub-domain and a key, kept encrypted in an SQLite file ("opm.db").
//
// Calling order: opm_createLibRef, any number of reads and writes,
// opm_freeLibRef. A reference carries no lock: use it from one thread at a
// time. Every function returns a code and never throws.

#ifdef __cplusplus
extern "C" {
#endif

// Opaque to callers.
typedef struct OPMLibStruct OPMLibStruct;

// Where the file lives when no path is given: 0 the user's own file, any
// other value the machine-wide file.
typedef int opm_path_type;

enum {
  kOpmSuccess = 0,
  kOpmFailure = -1,           // store not open, read/write/crypto failure, close failed
  kOpmInvalidArguments = -3,  // null pointer, empty domain/sub-domain/key, negative size
  kOpmBufferTooSmall = -4,    // *size is set to the size needed
  kOpmNotFound = -8,          // no record for the three texts
  kOpmNotDecrypted = -10,     // no key decrypted the value; the record was deleted
};

// Opens the store at `path`, or at the user's default file when `path` is
// null (created with its folders when missing). Null on failure; free the
// reference with opm_freeLibRef.
OPMLibStruct* opm_createLibRef(const char* path);

// Closes and frees `*ref` and sets it to null; 0 for an already null
// `*ref`. -1 when closing failed: the reference then stays valid.
int opm_freeLibRef(OPMLibStruct** ref);

// Reads one value. With `buffer` null, sets *size to the length + 1 and
// returns 0. Otherwise `*buffer` is the caller's array of *size bytes: the
// value and its terminating NUL are copied into it (the rest filled with
// NULs), or -4 with *size set to the size needed. `decrypt` equal to 1
// decrypts the stored text; any other value returns it as stored.
int opm_getValueForKey(OPMLibStruct* ref, const char* domain, const char* subDomain,
                       const char* key, char** buffer, int* size, int decrypt);

// Stores one value (encrypted when not empty), replacing an earlier one.
int opm_setValueForKey(OPMLibStruct* ref, const char* domain, const char* subDomain,
                       const char* key, const char* value);

#ifdef __cplusplus
}
#endif
