#pragma once

#include <functional>
#include <string>

// The privileged helper tool: a root-owned program that starts the
// installer's elevated copy for the unprivileged installer. It reads one XML
// `action` ("createProcess") and answers one XML `output`:
//   <output><result>Success</result><retCode>N</retCode></output>
//   <output><result>Fail</result><errCode>N</errCode></output>
//
// It starts nothing but the installer's own helper mode: the program must be
// the executable of a signed "<Name>.app" bundle, the only argument
// "--pipename=<GUID>". The bundle (with its signature) and the file
// dependencies (which must lie in the installer's media) are copied into a
// fresh private folder of root in the temporary folder, the copy's
// signature is verified there, and the copy is started with the pipe name,
// "--sourcePath=<media>" and "--tempCopyFolder=<folder>" (the copy removes
// that folder when it ends).
namespace helper_tool {

// errCode values of a "Fail" answer.
enum ErrorCode {
  kBadRequest = 1,       // not root, not XML, another action, arguments refused
  kNotOurInstaller = 2,  // not a signed installer bundle, or its copy does not verify
  kCopyFailed = 3,       // the private folder or a copy could not be made
  kStartFailed = 4,      // the copy could not be started
  kClientGone = 5,       // the requester stopped listening before the start
};

// Handles one request and returns the answer's XML. `clientListening` is
// asked right before the copy starts: false means the requester has given
// up, and nothing is started.
std::string HandleRequest(const std::string& request,
                          const std::function<bool()>& clientListening);

}  // namespace helper_tool
