#pragma once

#include <string>
#include <vector>

// The hosts of the maker's web services that the installer talks to: the
// feature-flag service and the product CDN of each environment, the public
// web site of the network check, and the hosts that the customised-package
// addresses must name. They are deployment configuration: built-in defaults
// for production, overridable by one configuration file of the installer
// (docs/configuration.md), so that the demo and the tests point them at
// loopback servers.
//
// A host is "name" or "name:port" (a DNS name or an IPv4 address; port
// 1-65535); the services are always reached over https.

namespace velna::config {

// The service environment kinds, chosen from ConfigXml's `environment`.
enum class EnvironmentKind { kProduction = 0, kStage = 1, kQE = 2 };

// The environments of the identity service (sign-in); index of
// ServiceHosts::identity and ServiceHosts::identityClientSecret.
enum class IdentityEnvironment { kProduction = 0, kStage, kDev1, kDev2, kQA1, kQA2 };
inline constexpr int kIdentityEnvironmentCount = 6;

// The endpoint kinds of the analytics event service; index of
// ServiceHosts::eventService.
enum class EventServiceKind { kDevelopment = 0, kQA, kStage, kProduction };
inline constexpr int kEventServiceKindCount = 4;

struct ServiceHosts {
  // Indexed by EnvironmentKind.
  std::string featureService[3];
  std::string productCdn[3];
  // The public web site whose root page answers the network check.
  std::string networkCheck;
  // Hosts that the customised-package head and download addresses may name,
  // in order: production bucket, its accelerated endpoint, then the same two
  // for stage, QE and development.
  std::vector<std::string> packageDownload;
  // Hosts that the admin-console address may name: production, stage, QA,
  // then two internal hosts. The first is also the production admin console
  // that replaces an address outside the list.
  std::vector<std::string> adminConsole;
  // The identity service of each sign-in environment (IdentityEnvironment).
  std::string identity[kIdentityEnvironmentCount] = {
      "identity.velna.test",      "identity-stage.velna.test", "identity-dev1.velna.test",
      "identity-dev2.velna.test", "identity-qa1.velna.test",   "identity-qa2.velna.test"};
  // The installer's OAuth client secret in each sign-in environment as the
  // file gives it (1 to 256 printable ASCII characters without blanks);
  // empty when it gives none, and the identity client then uses its own
  // built-in secret of that environment.
  std::string identityClientSecret[kIdentityEnvironmentCount];
  // The installer's web pages; the sign-in redirect goes to "https://<host>/".
  std::string installerPages = "www.velna.test";
  // The analytics event service of each endpoint kind (EventServiceKind).
  std::string eventService[kEventServiceKindCount] = {
      "events-dev.velna.test", "events-qa.velna.test", "events-stage.velna.test",
      "events.velna.test"};

  // The built-in production values.
  static ServiceHosts Defaults();
};

// The configuration file's location: /etc/velna/service-hosts.conf, below
// VELNA_SANDBOX_ROOT when that is set.
std::string DefaultServiceHostsPath();

// The built-in defaults overridden by the file at `path` (secrets included:
// an `identity-client-secret.<environment>` line sets one). A missing file gives
// the defaults. A file that cannot be trusted (not a regular file, writable by
// group or others, owned by someone other than root or the effective user),
// is too large, or cannot be read is ignored with a log line (component
// "ServiceHosts"); so is each line with an unknown key or an invalid host.
// Never throws; blocks on the file read only.
ServiceHosts LoadServiceHosts(const std::string& path);

// LoadServiceHosts(DefaultServiceHostsPath()).
ServiceHosts LoadServiceHosts();

// True for "name" or "name:port" as described above.
bool IsValidServiceHost(const std::string& host);

// True for a client secret of the file: 1 to 256 printable ASCII characters
// without blanks.
bool IsValidServiceSecret(const std::string& secret);

}  // namespace velna::config
