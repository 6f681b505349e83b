#pragma once

// The C-callable face of the event library: a client initialises it once,
// registers its client application descriptor (CAD), then creates events,
// sets their properties and hands them over for sending; at the end it shuts
// the library down. Each event is posted as XML to the event service of the
// environment (hosts from the installer's configuration file,
// docs/configuration.md) by one worker thread.
//
// Every function returns 0 on success or a negative code:
//   -1 no worker (asynchronous send), or the POST failed or was never
//      acknowledged (synchronous send)
//   -2 no GUID could be made, or the CAD or a property could not be stored
//   -3 bad arguments (a null pointer, an empty event code or sub-code), or
//      the library is not initialised (before etsInit, after etsShutDown, or
//      a second etsInit)
//   -5 the POST timed out
//   -6 the CAD XML or the request body could not be built
//   -7 no pending event has this handle
//   -8 the CAD key is not registered (synchronous send)
//   -9 the proxy demanded credentials that could not be satisfied
//
// Handles: etsCreateEvent hands out a pointer to a buffer of 37 bytes (the
// event's GUID) owned by the library; later calls must pass that very
// pointer (a copy of the text is not found). CAD keys likewise. Both stay
// valid until etsShutDown.
//
// Threads: any function may be called from any thread; set the properties of
// one event from one thread, before sending it.

namespace zizi {
class Logger;
}

// The endpoint of the event service: 1 development, 2 QA, 3 QA with
// "?env=qa2", 4 and 6 stage, 5 stage with "?env=PR-Prod", anything else
// production (the installer passes 7).
typedef int ETS_Environment;
inline constexpr ETS_Environment kEtsEnvironmentProduction = 7;

// 2 queues the event for the worker; any other value sends it at once on the
// calling thread.
typedef int Event_SendMode;
inline constexpr Event_SendMode kEventSendModeAsynchronous = 2;

extern "C" {

// Creates the library's manager, sets the endpoint and the proxy credentials
// (each only when not null), and starts the worker thread. `logger` (may be
// null, not owned) receives the library's lines; it must outlive etsShutDown.
int etsInit(zizi::Logger* logger, ETS_Environment environment, const char* proxyUser,
            const char* proxyPassword);

// The proxy credentials of every later request.
int etsSetProxyAuthentication(const char* user, const char* password);

// Registers a client; `cadKey` receives its key (a lower-case GUID).
int etsCreateCAD(const char** cadKey, const char* clientAppName, const char* clientAppVersion,
                 const char* etsPrefix);

// Creates an event; `eventHandle` receives its handle. The last four texts
// may be null.
int etsCreateEvent(const char** eventHandle, const char* eventCode, const char* eventSubCode,
                   const char* userGuid, const char* eventReqActionCode, const char* userTID,
                   const char* blob);

// Sets a property of a pending event (a second value of a name replaces the
// first and moves it to the end).
int etsSetEventProperty(const char* eventHandle, const char* name, const char* value);

// Hands a pending event over for sending under the CAD key.
int etsSendEvent(const char* cadKey, const char* eventHandle, Event_SendMode mode);

// Posts what is queued (for at most the shutdown deadline, 10 s; the rest is
// dropped with a log line), stops and joins the worker, and frees everything.
// Blocks until then. Always 0.
int etsShutDown();

}  // extern "C"
