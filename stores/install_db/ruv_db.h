#pragma once

// The install database ("nxruv.db"): which products of the family are
// installed, where, and their meta values. The product-install-manager
// library writes it; this interface reads it (and may create it empty).
//
// Sessions are opaque handles: hand back the very pointer that
// ruvDbCreateSession gave (a copy of its text is an unknown session). Texts
// handed out belong to the session and stay valid until it is closed. Every
// function returns one of the codes below and never throws. Calls on one
// session come from one thread at a time.

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned int DBOpenMode;          // 0 read-only; else read-write, created when missing
typedef unsigned int NXProcessorFamily;   // 0 "32Bit", 1 "64Bit"
typedef unsigned int NXInstallStatus;     // 0-2 as stored; 3 not installed or unknown
typedef unsigned int ProductMetaInfoKey;  // see the key table in ruv_db.cc

enum {
  kRuvSuccess = 0,
  kRuvInvalidArgument = 1,
  kRuvCloseFailed = 3,
  kRuvNoMemory = 5,
  kRuvIOError = 6,
  kRuvCorrupt = 7,
  kRuvConstraint = 8,
  kRuvNotFound = 10,
  kRuvPermission = 11,
  kRuvOtherError = 12,
  kRuvBusy = 14,
  kRuvUnknownSession = 20,
  kRuvReadOnly = 21,
  kRuvCannotOpen = 22,
  kRuvNotADatabase = 23,
  kRuvMismatch = 24,
  kRuvFormat = 25,
};

enum {
  kNXInstallStatusNotInstalled = 3,
};

enum {
  kMetaAppLaunch = 0,
  kMetaInstallLang = 1,
  kMetaLatestInstalledVersion = 2,
  kMetaBaseVersion = 3,
  kMetaPlatform = 4,
  kMetaConflictingProcesses = 5,
  kMetaConflictingProcessesXML = 6,
  kMetaName = 7,
  kMetaBuildVersion = 8,
};

unsigned int ruvDbCreateSession(char** handle, DBOpenMode mode);
unsigned int ruvDbCloseSession(const char* handle);
// Status from the database, then the check of the product's install folder.
unsigned int ruvDbGetProductInstallStatus(const char* handle, const char* sapCode,
                                          const char* productVersion, NXProcessorFamily family,
                                          NXInstallStatus* status);
unsigned int ruvDbGetProductInstallStatusDBOnly(const char* handle, const char* sapCode,
                                                const char* productVersion,
                                                NXProcessorFamily family,
                                                NXInstallStatus* status);
unsigned int ruvDbGetProductMetaInfo(const char* handle, const char* sapCode,
                                     const char* productVersion, NXProcessorFamily family,
                                     ProductMetaInfoKey key, const char** value);
unsigned int ruvDbGetProductMetaInfoC(const char* handle, const char* sapCode,
                                      const char* productVersion, NXProcessorFamily family,
                                      const char* key, const char** value);
unsigned int ruvDbBeginTransaction(const char* handle, const char* name);
unsigned int ruvDbEndTransaction(const char* handle, const char* name);
// The product's install folder; 0 only when a folder outside the Trash was
// found.
unsigned int ruvDbGetProductInstallDir(const char* handle, const char* sapCode,
                                       const char* productVersion, NXProcessorFamily family,
                                       const char** installDir);

#ifdef __cplusplus
}
#endif
