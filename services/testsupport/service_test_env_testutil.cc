#include "services/testsupport/service_test_env_testutil.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>

#include "foundation/xml/xml_parser.h"
#include "testing/http/tls_server_stream.h"

namespace velna::services_testing {

// Compares with a pattern of 29 characters, where d stands for a digit and + for either sign. It
// checks the form and not the ranges, so "9999-99-99T99:99:99.999-99:99" passes.
bool IsEventTimeStamp(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd.ddd+dd:dd";
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const char c = text[i];
    // The cast is needed because isdigit is undefined for negative char values.
    const bool ok = shape[i] == 'd'   ? isdigit(static_cast<unsigned char>(c)) != 0
                    : shape[i] == '+' ? c == '+' || c == '-'
                                      : c == shape[i];
    if (!ok) return false;
  }
  return true;
}

std::string ServiceHostsConfig(const std::string& host) {
  std::string text;
  for (const char* environment : {"production", "stage", "dev1", "dev2", "qa1", "qa2"}) {
    text += std::string("identity.") + environment + " = " + host + "\n";
    text += std::string("identity-client-secret.") + environment + " = " + kTestSecret + "\n";
  }
  for (const char* kind : {"development", "qa", "stage", "production"}) {
    text += std::string("event-service.") + kind + " = " + host + "\n";
  }
  return text + "installer-pages = " + host + "\n";
}

std::string InstallIdentityLibraryStandIn(const velna::testing::ScopedSandboxRoot& sandbox,
                                          const std::string& relative, int mode) {
  std::ifstream in(VELNA_ZUL_STANDIN, std::ios::binary);
  // The extra parentheses keep this from being read as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  const std::string path = sandbox.dir().WriteFile(relative, bytes, mode);
  chmod(path.c_str(), static_cast<mode_t>(mode));  // whatever the umask said
  return path;
}

// The initializers use ca_ and temp_, so the header must declare those two first. The
// configuration is written in the body because it needs the server's port.
ServiceTestEnvironment::ServiceTestEnvironment()
    : caFile_("VELNA_CA_FILE", ca_.WriteCertificate(temp_.Path("ca.pem"))),
      store_("VELNA_ZUL_STORE", temp_.Path("zul/users.json")),
      server_(velna::testing::MakeTlsStreamFactory(ca_.ValidServer())) {
  WriteHostsConfig();
}

// Replaces the whole file, so lines from an earlier call are gone. The extra lines come last to
// override defaults with the same key.
void ServiceTestEnvironment::WriteHostsConfig(const std::string& extraLines) {
  sandbox_.dir().WriteFile("etc/velna/service-hosts.conf",
                           ServiceHostsConfig(server_.HostPort()) + extraLines, 0644);
}

void ServiceTestEnvironment::AcknowledgeEvents() {
  server_.SetRouteHandler(
      "/hsmessaging/rest", [](const velna::testing::HttpRequestRecord& request) {
        // Each answer names the GUID found in the request; a body that cannot be parsed gets an
        // empty one.
        VORERaruz::XMLParser parser;
        std::string guid;
        if (parser.initWithXMLString(request.body)) {
          (void)parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventGuid", guid);
        }
        return velna::testing::HttpResponse::Text(
            200, "<EventListAck><EventAck eventGuid=\"" + guid + "\"/></EventListAck>");
      });
}

std::string ServiceTestEnvironment::InstallIdentityLibrary(const std::string& relative,
                                                           int mode) {
  return InstallIdentityLibraryStandIn(sandbox_, relative, mode);
}

}  // namespace velna::services_testing
