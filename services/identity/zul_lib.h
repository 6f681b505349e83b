#pragma once

#include <cstdint>

// The C interface of the maker's identity library (ZULLib), loaded at run
// time. Texts are UTF-8 C strings; every function returns 0 on success
// unless said otherwise.
//
// Requests that answer through a callback accept the request (0) and later
// call the callback exactly once, on a thread of the library, with a status
// (0 success) and a text, and with the context given when the reference was
// made. ZUL_releaseRef ends every callback of its reference before it
// returns.
extern "C" {

typedef void (*ZULCallback)(uint32_t status, const char* data, void* context);

// A reference for `context` (handed to every callback); `xmlParams` is a
// <pwaArgs> document with LEID and userAgent. Null on failure.
typedef void* (*ZUL_createRefExWithXMLParams_t)(void* context, const char* xmlParams);
typedef int32_t (*ZUL_registerClientToGroup_t)(void* ref, const char* clientId,
                                               int32_t reserved);
typedef int32_t (*ZUL_setProxyCredentialsInZULLibSession_t)(void* ref, const char* user,
                                                            const char* password,
                                                            int32_t reserved);
// The signed-in user of the client on this machine: an XML text holding
// /UserData/UserID, owned by the library until ZUL_releaseData.
typedef int32_t (*ZUL_fetchDefaultUserInfoForClientId_t)(void* ref, const char* clientId,
                                                         char** userXml);
typedef int32_t (*ZUL_releaseData_t)(void* ref, int32_t reserved, char** data);
// <pwaArgs> with clientId, clientSecret, scope, userGUID; the callback gets
// the user's profile JSON.
typedef int32_t (*ZUL_fetchAccessToken2_t)(void* ref, const char* xmlParams,
                                           ZULCallback callback);
// <pwaArgs> with clientId, clientSecret, scope, deviceId, deviceToken; the
// library keeps the sign-in, and the callback gets an XML text holding
// /ZULLibData/profileData/UserData/ZULProfile (the profile JSON) and
// /ZULLibData/profileData/UserData/UserID.
typedef int32_t (*ZUL_fetchIDPResponseForKey_t)(void* ref, const char* xmlParams,
                                                ZULCallback callback);
// The machine's device id (owned by the library, valid while the reference
// lives), or null.
typedef int32_t (*ZUL_getDeviceID_t)(void* ref, char** deviceId);
typedef int32_t (*ZUL_releaseRef_t)(void** ref);

}  // extern "C"
