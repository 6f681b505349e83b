#pragma once

#include <cstdint>
#include <string>

namespace velna {
class Clock;
}

// Small helpers of the event library: time stamps, GUIDs, the workflow id
// shared by the user's runs, and C-string copies. Every function may run on
// any thread.
namespace AnalyticsFramework {

// The wall-clock time of `clock` in the local time zone as
// "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" (29 characters; the zone as its offset).
// Replaces `out`; false only when the local time cannot be worked out.
bool getCurrentTimeStr(std::string& out, const velna::Clock& clock);
bool getCurrentTimeStr(std::string& out);

// A new GUID in lower case, 36 characters without braces.
bool getGUIDString(std::string& out);

// The workflow-id file: temp_lbs_wid in the console user's
// <data>/Velna/ZIZI folder.
bool getWorkflowIDfilePath(std::string& out);

// The workflow id that ties the user's runs together: the first 38
// characters of the workflow-id file when it holds at least that many and
// they are printable ASCII;
// otherwise a new "{GUID}" (upper case) that is written to the file. The
// folders are created 0700 and the file 0600, never through a symbolic link.
// A failure to write is not reported: the new id is still returned.
std::string fetchWorkflowID();
inline std::string getWorkflowID() { return fetchWorkflowID(); }

// Copies `source` into `destination` (size bytes, terminated; longer text is
// cut). False when a pointer is null or size is not positive; true when the
// source is not empty.
bool copyStr(char* destination, int size, const char* source);

// The component-model set-up of other platforms; nothing to do here.
inline void initializeCOM() {}
inline void unInitializeCOM() {}

}  // namespace AnalyticsFramework
