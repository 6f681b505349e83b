/*
 * Exercises the loading of the service host table through real files in temporary folders,
 * together with the host syntax check. The loading tests compare results with the built-in table
 * rather than repeating its names, so a changed default host does not break them. Where a log
 * recorder is used, it is created before the load, and the expected counts show which check
 * refused the input, not just that a default came back.
 */
#include "startup/config/service_hosts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "startup/testsupport/util_log_recorder_testutil.h"
#include "testing/sandbox.h"
#include "testing/temp_dir.h"

namespace {

using velna::config::LoadServiceHosts;
using velna::config::ServiceHosts;
using velna::startup_testing::UtilLogRecorder;
using velna::testing::TempDir;

TEST(ServiceHostsTest, DefaultsWithoutFile) {
  // Must exist before the path is asked for, because the default path is expected below the
  // sandbox root. No file is written there, so the load has to fall back.
  velna::testing::ScopedSandboxRoot sandbox;
  EXPECT_EQ(sandbox.root() + "/etc/velna/service-hosts.conf",
            velna::config::DefaultServiceHostsPath());
  const ServiceHosts hosts = LoadServiceHosts();
  const ServiceHosts defaults = ServiceHosts::Defaults();
  for (int kind = 0; kind < 3; ++kind) {
    EXPECT_EQ(defaults.featureService[kind], hosts.featureService[kind]);
    EXPECT_EQ(defaults.productCdn[kind], hosts.productCdn[kind]);
    // The built-in hosts do not pass through the syntax check when the table is filled, so a
    // mistyped default would show up here.
    EXPECT_TRUE(velna::config::IsValidServiceHost(hosts.featureService[kind]));
    EXPECT_TRUE(velna::config::IsValidServiceHost(hosts.productCdn[kind]));
  }
  // Comparing the two tables alone would also pass if both lists were empty; the fixed sizes rule
  // that out. Adding or removing a default host means changing these numbers.
  EXPECT_EQ(8u, defaults.packageDownload.size());
  EXPECT_EQ(5u, defaults.adminConsole.size());
  EXPECT_EQ(defaults.packageDownload, hosts.packageDownload);
  EXPECT_EQ(defaults.adminConsole, hosts.adminConsole);
  EXPECT_EQ(defaults.networkCheck, hosts.networkCheck);
}

TEST(ServiceHostsTest, FileOverridesAndIgnoresBadLines) {
  UtilLogRecorder log;
  TempDir dir;
  // The position of each line matters, as the log checks below expect numbers 5, 10 and 11. The
  // second line is empty and still counts. The fourth has leading blanks, no blanks around the
  // equals sign and a CRLF end, which trimming has to absorb.
  const std::string path = dir.WriteFile("hosts.conf",
                                         "# loopback services\n"
                                         "\n"
                                         "feature-service.production = 127.0.0.1:8443\n"
                                         "  product-cdn.stage=localhost:9443  \r\n"
                                         "product-cdn.qe = evil host\n"
                                         "network-check = 127.0.0.1:7443\n"
                                         "package-download = 127.0.0.1:6443\n"
                                         "package-download = localhost:6443\n"
                                         "admin-console = 127.0.0.1:5443\n"
                                         "unknown.key = 127.0.0.1\n"
                                         "just text\n",
                                         0600);
  const ServiceHosts hosts = LoadServiceHosts(path);
  const ServiceHosts defaults = ServiceHosts::Defaults();
  EXPECT_EQ("127.0.0.1:8443", hosts.featureService[0]);
  // Only the production key was given, so the stage entry must keep its default: keys are
  // independent of each other.
  EXPECT_EQ(defaults.featureService[1], hosts.featureService[1]);
  EXPECT_EQ("localhost:9443", hosts.productCdn[1]);
  EXPECT_EQ(defaults.productCdn[2], hosts.productCdn[2]);
  EXPECT_EQ("127.0.0.1:7443", hosts.networkCheck);
  // Two entries replace all eight defaults and keep the order of the file.
  EXPECT_EQ((std::vector<std::string>{"127.0.0.1:6443", "localhost:6443"}),
            hosts.packageDownload);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.1:5443"}, hosts.adminConsole);
  EXPECT_EQ(1, log.Count(":5: invalid host"));
  EXPECT_EQ(1, log.Count(":10: unknown key \"unknown.key\""));
  EXPECT_EQ(1, log.Count(":11: no \"=\""));
}

TEST(ServiceHostsTest, UntrustedFilesAreIgnored) {
  UtilLogRecorder log;
  TempDir dir;
  const std::string content = "network-check = 127.0.0.1:7443\n";
  const std::string writable = dir.WriteFile("writable.conf", content, 0600);
  // Mode 0622 adds write permission for group and others. It is set by chmod because the umask
  // does not apply there, while it can remove such bits when a file is created.
  ASSERT_EQ(0, chmod(writable.c_str(), 0622));
  EXPECT_EQ(ServiceHosts::Defaults().networkCheck, LoadServiceHosts(writable).networkCheck);
  EXPECT_EQ(1, log.Count("may be changed by other users"));

  const std::string target = dir.WriteFile("target.conf", content, 0644);
  const std::string link = dir.Path("link.conf");
  // The link points to a file that is acceptable by itself, as the direct load two lines below
  // proves, so the refusal is due to the link alone.
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_EQ(ServiceHosts::Defaults().networkCheck, LoadServiceHosts(link).networkCheck);
  // Mode 0644 lets others read but not write, which is allowed.
  EXPECT_EQ("127.0.0.1:7443", LoadServiceHosts(target).networkCheck);

  // A folder can be opened read-only, so it gets past the open call and is refused by the
  // regular-file check.
  EXPECT_EQ(ServiceHosts::Defaults().networkCheck,
            LoadServiceHosts(dir.path()).networkCheck);  // a folder

  // The valid line takes 31 bytes and the filler 71680, so the file has 71711 bytes against a
  // limit of 65536. The valid line comes first on purpose: a loader that cut the file off at the
  // limit would apply it and fail the next check.
  std::string huge = content + std::string(70 * 1024, '#');
  const std::string large = dir.WriteFile("large.conf", huge, 0644);
  EXPECT_EQ(ServiceHosts::Defaults().networkCheck, LoadServiceHosts(large).networkCheck);
  // The size from fstat already exceeds the limit, so the load returns before the read loop, whose
  // own limit logs similar words.
  EXPECT_EQ(1, log.Count("is too large"));
}

TEST(ServiceHostsTest, ServiceClientHostsAndSecrets) {
  UtilLogRecorder log;
  TempDir dir;
  const std::string path =
      dir.WriteFile("hosts.conf",
                    "identity.production = 127.0.0.1:8443\n"
                    "identity.qa2 = identity-b.velna.test\n"
                    "identity-client-secret.production = 7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19\n"
                    "identity-client-secret.dev1 = two words\n"
                    "identity-client-secret.qa1 = \n"
                    "identity-client-secret.prod = abc\n"
                    "installer-pages = 127.0.0.1:8443\n"
                    "event-service.production = 127.0.0.1:9443\n"
                    "event-service.development = localhost:9444\n",
                    0600);
  const ServiceHosts hosts = LoadServiceHosts(path);
  const ServiceHosts defaults = ServiceHosts::Defaults();
  EXPECT_EQ("127.0.0.1:8443", hosts.identity[0]);
  EXPECT_EQ(defaults.identity[1], hosts.identity[1]);
  EXPECT_EQ("identity-b.velna.test", hosts.identity[5]);
  EXPECT_EQ("7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19", hosts.identityClientSecret[0]);
  for (int environment = 1; environment < 6; ++environment) {
    EXPECT_EQ("", hosts.identityClientSecret[environment]) << environment;
    EXPECT_EQ("", defaults.identityClientSecret[environment]) << environment;
    EXPECT_TRUE(velna::config::IsValidServiceHost(defaults.identity[environment]));
  }
  EXPECT_EQ("127.0.0.1:8443", hosts.installerPages);
  EXPECT_EQ("127.0.0.1:9443", hosts.eventService[3]);
  EXPECT_EQ("localhost:9444", hosts.eventService[0]);
  EXPECT_EQ(defaults.eventService[1], hosts.eventService[1]);
  // Bad secrets are refused without showing them; an unknown secret name is
  // an unknown key.
  EXPECT_EQ(1, log.Count(":4: invalid secret"));
  EXPECT_EQ(1, log.Count(":5: invalid secret"));
  EXPECT_EQ(1, log.Count(":6: unknown key \"identity-client-secret.prod\""));
  EXPECT_EQ(0, log.Count("two words"));
  EXPECT_EQ(0, log.Count("7c1f0a3e"));
}

TEST(ServiceHostsTest, HostSyntax) {
  struct Case {
    const char* host;
    // The edges of the port range are covered from both sides: 65535 passes, while 0 and 65536
    // fail. "host:443:1" splits at its first colon, leaving the port text "443:1", which has an
    // allowed length but fails on the second colon. "[::1]:443" also splits at its first colon and
    // fails because the rest is longer than five characters.
    bool valid;
  } cases[] = {
      {"cdn.velna.com", true}, {"127.0.0.1", true},   {"localhost:443", true},
      {"a-b.c:65535", true},   {"", false},           {"host:", false},
      {"host:0", false},       {"host:65536", false}, {"host:12a", false},
      {":443", false},         {"a..b", false},       {".a", false},
      {"a.", false},           {"-a", false},         {"user@host", false},
      {"host/path", false},    {"ho st", false},      {"host:443:1", false},
      {"[::1]:443", false},    {"h%2ex", false},      {"host\\x", false},
  };
  for (const Case& c : cases) {
    // The host is added to the message because the line number is the same for all cases.
    EXPECT_EQ(c.valid, velna::config::IsValidServiceHost(c.host)) << c.host;
  }
}

}  // namespace
