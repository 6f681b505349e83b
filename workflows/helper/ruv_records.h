#pragma once

// The records exchanged with the product-install-manager library
// (VelnaRUV.dylib), which the elevated copy loads at run time to install,
// bring up to date and remove the family's desktop application. Plain C
// layouts: the library is built apart from the installer and reads them by
// offset.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What the library reports to the progress callback.
struct RUVProgressInfo {
  float progress;       // percent
  int32_t reserved[6];  // not read
  int32_t errorCode;    // 0: no error
};

// The caller's progress callback: 0 goes on, 4 after an error report, -1
// for a null record. Called on the library's threads.
typedef int32_t (*RUVProgressCallback)(const struct RUVProgressInfo* info);

// The parameters of every start function. Texts are UTF-8, NUL-terminated
// and owned by the caller for the duration of the call.
struct RUVWorkflowParams {
  int32_t fromMedia;             // 1: install from the product's media; 0: latest
  RUVProgressCallback callback;  // always set
  const char* applicationsXml;   // latest install: the desktop application's entry
  const char* proxyUserName;     // latest install
  const char* proxyPassword;     // latest install
};

// The start functions (0 success; the latest install also counts 6 as
// success). `outValue` points to an 8-byte value the caller initialised to 0.
typedef int32_t (*RuvStartWorkflowWithDataFn)(struct RUVWorkflowParams* params,
                                              const char* dataXml, uint64_t* outValue);
typedef int32_t (*RuvStartWorkflowWithPropertyFlagsFn)(struct RUVWorkflowParams* params,
                                                       const char* propertyFlags,
                                                       uint64_t* outValue);
typedef int32_t (*RuvStartWorkflowFn)(struct RUVWorkflowParams* params, uint64_t* outValue);
// The two cleaners of the removal: 0 and 1 count as success.
typedef int32_t (*RuvCleanerFn)(int32_t* outValue);

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(RUVProgressInfo, errorCode) == 28);
static_assert(offsetof(RUVWorkflowParams, callback) == 8);
static_assert(offsetof(RUVWorkflowParams, applicationsXml) == 16);
static_assert(offsetof(RUVWorkflowParams, proxyUserName) == 24);
static_assert(offsetof(RUVWorkflowParams, proxyPassword) == 32);
#endif
