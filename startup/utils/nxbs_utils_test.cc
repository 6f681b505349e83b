/*
 * Tests the messageData builders, the JSON conversions, the ZIZI folder and the network check. The
 * message tests pass the produced XML through Fields, which turns the children of one element into
 * "name=value" strings, so that order and content are compared together. The network tests share a
 * fixture that creates a certificate authority, and they talk to local TLS servers, in one test
 * through a proxy. Sandbox roots keep folder and configuration lookups inside a temporary tree.
 */
#include "startup/utils/nxbs_utils.h"

#include <gtest/gtest.h>

#include <locale>
#include <optional>

#include "foundation/http/http_connector.h"
#include "foundation/xml/xml_parser.h"
#include "startup/testsupport/util_log_recorder_testutil.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/test_proxy_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/sandbox.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace {

using velna::testing::HttpResponse;
using velna::testing::ScopedEnv;
using velna::testing::ScopedNoProxyEnvironment;
using velna::testing::TempDir;
using velna::testing::TestHttpServer;

// The document's root children as "name=value" (string values), in order.
std::vector<std::string> Fields(const std::string& xml, const std::string& parent) {
  VORERaruz::XMLParser parser;
  std::vector<std::string> fields;
  // The marker keeps a broken document distinct from one without children, which gives an empty
  // list.
  if (!parser.initWithXMLString(xml)) return {"<not xml>"};
  int count = 0;
  void* children = parser.getChildrenNodeList(parser.getNodeForXQuery(parent), &count);
  for (int i = 0; i < count; ++i) {
    std::string tag;
    std::string value;
    if (!parser.getNodeTag(parser.getNodeAtIndexFromNodeList(children, i), tag)) continue;
    parser.getNodeValueAtIndexFromNodeList(children, i, value);
    fields.push_back(tag + "=" + value);
  }
  return fields;
}

using Strings = std::vector<std::string>;

TEST(MessageDataTest, Builders) {
  // Starts with old content to show that the builder replaces it.
  std::string out = "old";
  NXBSUtils::createMessageData(out, "proxyPassword", "a<b&c");
  EXPECT_EQ(Strings{"proxyPassword=a<b&c"}, Fields(out, "/messageData"));
  // Fields returns unescaped values, so the escaping has to be checked in the raw text.
  EXPECT_NE(std::string::npos, out.find("a&lt;b&amp;c"));

  // Byte order puts "B" (0x42) before "a" (0x61) and "b" (0x62), whatever order the entries are
  // given in.
  NXBSUtils::createMessageDataFromMap(out, {{"b", "2"}, {"B", "1"}, {"a", ""}});
  EXPECT_EQ((Strings{"B=1", "a=", "b=2"}), Fields(out, "/messageData"));
  NXBSUtils::createMessageDataFromMap(out, {});
  EXPECT_EQ(Strings{}, Fields(out, "/messageData"));

  NXBSUtils::createErrorMessageData(out, 130, false, "", "");
  // The value of errorData is the joined text of its two children, "130" and "false".
  EXPECT_EQ(Strings{"errorData=130false"}, Fields(out, "/messageData"));
  EXPECT_EQ((Strings{"errorCode=130", "isResumable=false"}),
            Fields(out, "/messageData/errorData"));
  NXBSUtils::createErrorMessageData(out, -7, true, "https://help", "disk full");
  EXPECT_EQ((Strings{"errorCode=-7", "isResumable=true", "moreInfoLink=https://help",
                     "errorDetail=disk full"}),
            Fields(out, "/messageData/errorData"));
}

TEST(MessageDataTest, Progress) {
  std::string out;
  // The empty text is skipped and the other two do not parse; in each case the percentage must
  // survive alone.
  for (const char* embedded : {"", "not <xml", "<a><b>"}) {
    NXBSUtils::createProgressMessageData(out, embedded, 50.0f);
    EXPECT_EQ(Strings{"progressPercentage=50.000000"}, Fields(out, "/messageData")) << embedded;
  }
  // The declaration in front of the step element must not end up inside the combined document.
  NXBSUtils::createProgressMessageData(
      out, "<?xml version=\"1.0\"?><step n=\"2\"><x>1</x></step>", 12.5f);
  EXPECT_EQ((Strings{"progressPercentage=12.500000", "step=1"}), Fields(out, "/messageData"));
  std::string json = out;
  NXBSUtils::convertMessageDataToJSON(json);
  // In JSON the step keeps its inner markup, while its own tag and the attribute n are gone.
  EXPECT_EQ("{\"progressPercentage\":\"12.500000\",\"step\":\"<x>1</x>\"}\n", json);
}

// A number format with a decimal comma and digit grouping, as a program's
// global locale could bring in.
class CommaNumbers : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // The character value 3 asks for groups of three digits, so a stream using this locale would
  // write 1234567.5 as 1.234.567,5.
  std::string do_grouping() const override { return "\3"; }
};

TEST(MessageDataTest, NumbersIgnoreTheProcessLocale) {
  // The new locale owns the facet and deletes it with its last reference, so no delete is needed
  // here.
  const std::locale previous =
      std::locale::global(std::locale(std::locale::classic(), new CommaNumbers));
  std::string out;
  // This number is exact as a float, so the six decimals show no rounding.
  NXBSUtils::createProgressMessageData(out, "", 1234567.5f);
  // The old locale is back before the check, so neither the check nor later tests run under the
  // comma format.
  std::locale::global(previous);
  EXPECT_EQ(Strings{"progressPercentage=1234567.500000"}, Fields(out, "/messageData"));
}

TEST(MessageDataTest, JsonToMessageData) {
  // The array "e" and the object "f" must vanish, and null becomes an empty field.
  std::string text = "{\"a\":\"x\",\"B\":2,\"c\":true,\"d\":null,\"e\":[1],\"f\":{\"g\":1}}";
  NXBSUtils::convertJSONToMessageData(text);
  EXPECT_EQ((Strings{"B=2", "a=x", "c=true", "d="}), Fields(text, "/messageData"));

  // These cases show that a comment is accepted, that 0.5 is written with three decimals, that a
  // top level other than an object gives no fields, and that a member whose name contains a space
  // is dropped without harming its neighbour.
  struct Case {
    const char* json;
    Strings fields;
  } cases[] = {
      {"/* comment */ {\"k\":-3, \"r\":0.5}", {"k=-3", "r=0.500"}},
      {"[1,2]", {}},
      {"\"text\"", {}},
      {"{}", {}},
      {"{\"bad name\":\"v\",\"ok\":\"<&>\"}", {"ok=<&>"}},
  };
  for (const Case& c : cases) {
    std::string converted = c.json;
    NXBSUtils::convertJSONToMessageData(converted);
    EXPECT_EQ(c.fields, Fields(converted, "/messageData")) << c.json;
  }
  // The last entry is messageData already: being no JSON, it must come back as it went in.
  for (const char* invalid : {"{\"a\":", "", "not json", "<messageData/>"}) {
    std::string unchanged = invalid;
    NXBSUtils::convertJSONToMessageData(unchanged);
    EXPECT_EQ(invalid, unchanged);
  }
  // Arrays nested 5000 deep must be treated as text that does not parse, without an exception
  // reaching the caller.
  const std::string deep = "{\"a\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  std::string unchanged = deep;
  EXPECT_NO_THROW(NXBSUtils::convertJSONToMessageData(unchanged));
  EXPECT_EQ(deep, unchanged);
}

TEST(MessageDataTest, MessageDataToJson) {
  struct Case {
    const char* xml;
    const char* json;
  } cases[] = {
      {"<messageData><percent>10</percent><list><item>a</item></list></messageData>",
       "{\"list\":\"<item>a</item>\",\"percent\":\"10\"}\n"},
      {"<messageData/>", "{}\n"},
      {"<messageData></messageData>", "{}\n"},
      {"<messageData><a>1</a><!-- c --><a>2</a><b/><c x=\"y\">t&amp;u</c></messageData>",
       "{\"a\":\"2\",\"b\":\"\",\"c\":\"t&amp;u\"}\n"},
      {"<messageData><a><!-- first --><b>x</b></a></messageData>", "{\"a\":\"<b>x</b>\"}\n"},
      {"<messageData><u>\xC3\xA9</u></messageData>", "{\"u\":\"\\u00e9\"}\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.xml;
    NXBSUtils::convertMessageDataToJSON(text);
    EXPECT_EQ(c.json, text) << c.xml;
  }
  for (const char* invalid : {"", "plain text", "<messageData><a>", "{\"a\":1}"}) {
    std::string unchanged = invalid;
    NXBSUtils::convertMessageDataToJSON(unchanged);
    EXPECT_EQ(invalid, unchanged);
  }

  // A round trip through the page keeps the values.
  std::string out;
  // The values come back in their XML-escaped form, so "a&b" reads "a&amp;b" in the JSON.
  NXBSUtils::createMessageDataFromMap(out, {{"user", "a&b"}, {"zip", "<x>"}});
  NXBSUtils::convertMessageDataToJSON(out);
  EXPECT_EQ("{\"user\":\"a&amp;b\",\"zip\":\"&lt;x&gt;\"}\n", out);
}

TEST(NXBSUtilsTest, ZIZIFolder) {
  // Must stand before the call so that the user's folder resolves below the sandbox root.
  velna::testing::ScopedSandboxRoot sandbox;
  std::string folder;
  ASSERT_TRUE(NXBSUtils::getZIZIFolderPath(folder));
  EXPECT_EQ(0u, folder.find(sandbox.root() + "/")) << folder;
  // "/Velna/ZIZI/" is 12 characters long, trailing slash included.
  EXPECT_EQ("/Velna/ZIZI/", folder.substr(folder.size() - 12));
}

class NetworkCheckTest : public ::testing::Test {
 protected:
  ScopedNoProxyEnvironment noProxy_;
  TempDir dir_;
  velna::testing::TestCertificateAuthority ca_;
  // Declared after `dir_` and `ca_` because its initialiser uses both; members are built in
  // declaration order.
  ScopedEnv caFile_{"VELNA_CA_FILE", ca_.WriteCertificate(dir_.Path("ca.pem"))};
};

TEST_F(NetworkCheckTest, ReachesTheConfiguredSite) {
  velna::testing::ScopedSandboxRoot sandbox;
  TestHttpServer site(velna::testing::MakeTlsStreamFactory(ca_.ValidServer()));
  site.SetRoute("/", HttpResponse::Text(200, "welcome"));
  // Points the overload without a host at the local server, so the file has to exist before the
  // call below.
  sandbox.dir().WriteFile("etc/velna/service-hosts.conf",
                          "network-check = " + site.HostPort() + "\n");
  EXPECT_EQ(0, NXBSUtils::checkNetworkConnection("", ""));
  // Stops the test when no request arrived, since the next line reads the first one.
  ASSERT_EQ(1, site.RequestCount("/"));
  EXPECT_EQ("GET", site.Requests()[0].method);

  site.SetRoute("/", HttpResponse::Text(503, "down"));
  // An HTTP error status is itself the result code, so 503 comes back unchanged.
  EXPECT_EQ(503, NXBSUtils::checkNetworkConnection("", "", site.HostPort()));
}

TEST_F(NetworkCheckTest, ProxyCredentialsAndFailures) {
  TestHttpServer site(velna::testing::MakeTlsStreamFactory(ca_.ValidServer()));
  site.SetRoute("/", HttpResponse::Text(200, "welcome"));
  velna::testing::TestProxyServer proxy("user", "pw");
  ScopedEnv https("https_proxy", proxy.Url());
  EXPECT_EQ(0, NXBSUtils::checkNetworkConnection("user", "pw", site.HostPort()));
  const int refused = NXBSUtils::checkNetworkConnection("user", "wrong", site.HostPort());
  // Either code is accepted as the refusal of a wrong password.
  EXPECT_TRUE(refused == VORERaruz::HTTPConnector::kProxyAuthFailed ||
              refused == VORERaruz::HTTPConnector::kSetupFailed)
      << refused;
  // Without credentials the proxy that demands them must not let the request succeed.
  EXPECT_NE(0, NXBSUtils::checkNetworkConnection("", "", site.HostPort()));

  // A site whose certificate is not trusted is not "online".
  TestHttpServer untrusted(velna::testing::MakeTlsStreamFactory(ca_.WrongNameServer()));
  // Takes the proxy out of play, so that the failure comes from the certificate and not from
  // missing credentials.
  ScopedEnv direct("https_proxy", std::nullopt);
  EXPECT_NE(0, NXBSUtils::checkNetworkConnection("", "", untrusted.HostPort()));
}

}  // namespace
