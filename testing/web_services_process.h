#pragma once

// The stand-in web services program (velna-web-services) as a child of a
// test: started on a free loopback port, stopped with SIGTERM at the end.
//
//   WebServicesProcess services({VELNA_WEB_SERVICES, fixtures, dir.path()});
//   ScopedEnv ca("VELNA_CA_FILE", services.caFile());
//   ... https requests to services.Url("/zul/token/v1") ...
//   services.WaitForRecordedEvents(2);
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace velna::testing {

struct WebServicesProcessOptions {
  std::string program;              // the velna-web-services executable
  std::string root;                 // its fixtures folder
  std::string workDir;              // port file, CA and recorded events go here
  bool tls = true;                  // HTTPS (else plain HTTP)
  std::vector<std::string> faults;  // "--fault" values
};

// One request through the installer's HTTP client (VORERaruz::HTTPConnector,
// which trusts VELNA_CA_FILE) and its answer.
struct HttpExchange {
  int result = -1;  // the connector's result
  int status = 0;   // the HTTP status
  std::map<std::string, std::string> headers;
  std::string body;

  // A header of the answer (name in any case), or "".
  std::string Header(const std::string& name) const;
};
HttpExchange FetchUrl(const std::string& url, const std::string& method = "GET",
                      const std::string& body = "",
                      std::map<std::string, std::string> headers = {}, int timeoutSeconds = 60);

// Signs in on the stand-in's device sign-in page as a user would: loads
// `authorizeUrl`, fills the form with `email` and `password` and submits it.
// Returns the address the page redirects to (which carries the device
// token), or "" when the sign-in did not succeed.
std::string SignInOnPage(const std::string& authorizeUrl, const std::string& email,
                         const std::string& password);

class WebServicesProcess {
 public:
  // Starts the program and waits until it listens; a failed start fails the
  // running test and leaves port() 0.
  explicit WebServicesProcess(const WebServicesProcessOptions& options);
  ~WebServicesProcess();
  WebServicesProcess(const WebServicesProcess&) = delete;
  WebServicesProcess& operator=(const WebServicesProcess&) = delete;

  uint16_t port() const { return port_; }
  // The program's process id.
  pid_t pid() const;
  // "127.0.0.1:<port>"
  std::string HostPort() const;
  // "https://127.0.0.1:<port>" (or http) + path.
  std::string Url(const std::string& path = "") const;
  // The CA certificate the HTTPS server's identity is issued by.
  std::string caFile() const { return options_.workDir + "/ca.pem"; }
  std::string recordDir() const { return options_.workDir + "/events"; }

  // The event bodies the server recorded, in arrival order.
  std::vector<std::string> RecordedEvents() const;
  // Waits until at least `count` events are recorded; false on time-out.
  bool WaitForRecordedEvents(size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Stops the program (SIGTERM) and returns how it ended.
  ChildResult Stop();

 private:
  WebServicesProcessOptions options_;
  std::unique_ptr<ChildProcess> child_;
  uint16_t port_ = 0;
  bool stopped_ = false;
  ChildResult result_;
};

}  // namespace velna::testing
