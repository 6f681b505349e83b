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
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"

namespace velna::testing {

struct WebServicesProcessOptions {
  std::string program;                // the velna-web-services executable
  std::string root;                   // its fixtures folder
  std::string workDir;                // port file, CA and recorded events go here
  bool tls = true;                    // HTTPS (else plain HTTP)
  std::vector<std::string> faults;    // "--fault" values
};

class WebServicesProcess {
 public:
  // Starts the program and waits until it listens; a failed start fails the
  // running test and leaves port() 0.
  explicit WebServicesProcess(const WebServicesProcessOptions& options);
  ~WebServicesProcess();
  WebServicesProcess(const WebServicesProcess&) = delete;
  WebServicesProcess& operator=(const WebServicesProcess&) = delete;

  uint16_t port() const { return port_; }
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
