#pragma once

#include <string>

#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace velna::services_testing {

// The client secret of the test configuration for every environment.
inline constexpr const char* kTestSecret = "7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19";

// True for an event time stamp: "yyyy-MM-ddTHH:mm:ss.SSS+hh:mm" (or
// "-hh:mm").
bool IsEventTimeStamp(const std::string& text);

// The lines of the installer's configuration file that point the identity,
// installer-pages and event-service hosts of every environment at `host`,
// with the test secret.
std::string ServiceHostsConfig(const std::string& host);

// Copies the identity library stand-in to `relative` below the sandbox root
// (creating its folders) with `mode`; returns the full path.
std::string InstallIdentityLibraryStandIn(
    const velna::testing::ScopedSandboxRoot& sandbox,
    const std::string& relative = "var/lib/Velna/KWR/LQV/ZULLib.dylib", int mode = 0755);

// The network and folders of a service-client test: a sandbox root, an
// HTTPS loopback server whose CA the clients trust (VELNA_CA_FILE), no
// proxies, and the installer's configuration file in the sandbox pointing
// the identity, installer-pages and event-service hosts of every
// environment at the server.
class ServiceTestEnvironment {
 public:
  ServiceTestEnvironment();

  velna::testing::TestHttpServer& server() { return server_; }
  const velna::testing::ScopedSandboxRoot& sandbox() const { return sandbox_; }
  const velna::testing::TempDir& temp() const { return temp_; }

  // Answers every post to the event service's path with the acknowledgement
  // of the posted event.
  void AcknowledgeEvents();

  // Rewrites the configuration file: the lines above, then `extraLines`.
  void WriteHostsConfig(const std::string& extraLines = "");

  // Copies the identity library stand-in to `relative` below the sandbox
  // root (creating its folders) with `mode`; returns the full path.
  std::string InstallIdentityLibrary(
      const std::string& relative = "var/lib/Velna/KWR/LQV/ZULLib.dylib", int mode = 0755);

 private:
  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::ScopedSandboxRoot sandbox_;
  velna::testing::TempDir temp_;
  velna::testing::TestCertificateAuthority ca_;
  velna::testing::ScopedEnv caFile_;
  velna::testing::ScopedEnv store_;
  velna::testing::TestHttpServer server_;
};

}  // namespace velna::services_testing
