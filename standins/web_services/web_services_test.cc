/*
 * Runs the web services program as a child process and checks its answers over loopback HTTP and
 * HTTPS, then its limits, its command line and the script that starts it. The fixture copies the
 * site and user files to a temporary folder, Start launches a server on that copy and points
 * VELNA_CA_FILE at the certificate it made, and Fetch sends the requests. A test puts its own
 * files into the copy before Start. The work folder outlives a single server, so a second Start in
 * one test meets what the first one recorded. ParseFormText, PercentDecode and ReadToken run in
 * the test process itself, to take redirect addresses and tokens apart.
 */
#include "standins/web_services/web_services.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "foundation/base/scoped_fd.h"
#include "foundation/http/http_connector.h"
#include "foundation/strings/string_utils.h"
#include "standins/identity_common/identity_tokens.h"
#include "startup/config/json_helpers.h"
#include "startup/config/service_hosts.h"
#include "testing/child_process.h"
#include "testing/http/loopback_client.h"
#include "testing/scoped_env.h"
#include "testing/semaphore_set.h"
#include "testing/temp_dir.h"
#include "testing/web_services_process.h"

namespace {

using velna::testing::WebServicesProcess;

// Kept without a query, because one test appends "?env=qa2" to it and expects the same handling.
constexpr const char* kEventPath = "/hsmessaging/rest";

using Answer = velna::testing::HttpExchange;

// The answer carries two outcomes: `result` is that of the transfer, 0 when it succeeded, and
// `status` is the HTTP status. Tests of refused, cut or late answers look at the first, the others
// at the second. The long default time-out leaves room for slow runs; tests that expect a time-out
// pass 1 second.
Answer Fetch(const std::string& url, const std::string& method = "GET",
             const std::string& body = "", std::map<std::string, std::string> headers = {},
             int timeoutSeconds = 60) {
  return velna::testing::FetchUrl(url, method, body, std::move(headers), timeoutSeconds);
}

// The guids go into the XML unescaped, so they must hold no markup characters. Tests compare
// recorded bodies with a second call of this function, so equal guids must give the same bytes.
std::string EventList(const std::vector<std::string>& guids) {
  std::string xml = "<?xml version=\"1.0\"?><eventList>";
  for (const std::string& guid : guids) {
    xml += "<HostedServicesEvent><eventGuid>" + guid +
           "</eventGuid><eventCode>VLNA_START</eventCode></HostedServicesEvent>";
  }
  return xml + "</eventList>";
}

// The fixtures of the tree, copied so that a test may add files.
class WebServicesTest : public ::testing::Test {
 protected:
  WebServicesTest() {
    // The target folder does not exist yet, so cp makes root_ itself the copy; were it there
    // already, the copy would land one level deeper and the server would find no "site" under its
    // root.
    velna::testing::RunProgram("/bin/cp", {"-R", VELNA_WEB_SERVICES_FIXTURES, root_});
  }

  // Starts a server on the copied fixtures with the given fault switches. Servers started by the
  // same test share the work folder, so recorded events carry over from one to the next.
  std::unique_ptr<WebServicesProcess> Start(std::vector<std::string> faults = {},
                                            bool tls = true) {
    auto services =
        std::make_unique<WebServicesProcess>(velna::testing::WebServicesProcessOptions{
            VELNA_WEB_SERVICES, root_, work_.path(), tls, std::move(faults)});
    // Assigning the new object directly would construct it before the old one is destroyed; the
    // old destructor would then run last and put the earlier value back over the new one.
    caFile_.reset();  // restores the variable before it is set again
    caFile_ = std::make_unique<velna::testing::ScopedEnv>("VELNA_CA_FILE", services->caFile());
    return services;
  }

  // The installer's sign-in redirect base: the server under its other name.
  static std::string Base(const WebServicesProcess& services) {
    // The final slash is part of the address: the redirect test below expects the same text
    // without it to be refused.
    return "https://localhost:" + std::to_string(services.port()) + "/";
  }
  // The same address as Base, percent-encoded for use inside a query or form; port 8443 gives
  // "https%3A%2F%2Flocalhost%3A8443%2F". The two must be changed together, since tests send this
  // one and compare the answer with the other.
  static std::string EncodedBase(const WebServicesProcess& services) {
    return "https%3A%2F%2Flocalhost%3A" + std::to_string(services.port()) + "%2F";
  }

  // The redirect of a successful sign-in of the first fixture user.
  std::string SignIn(WebServicesProcess& services, const std::string& password = "velna-demo") {
    // The address is posted partly in upper case while the token is expected to hold it in lower
    // case, so this also checks that a user is found whatever the case of the e-mail address.
    const Answer answer =
        Fetch(services.Url("/zul/authorize/v1/signin"), "POST",
              "client_id=QV_NX_ESD_5_0&device_id=dev-1&device_name=box&locale=en_US"
              "&redirect_uri=" +
                  EncodedBase(services) + "&email=ADA.MARLOW%40velna.test&password=" + password,
              {{"Content-Type", "application/x-www-form-urlencoded"}});
    // A successful sign-in gives the redirect address, anything else the page text, so a caller
    // can search the one result for either the token or the error message.
    return answer.status == 302 ? answer.Header("Location") : answer.body;
  }

  velna::testing::ScopedNoProxyEnvironment noProxy_;
  velna::testing::TempDir temp_;
  velna::testing::TempDir work_;
  // Initialised from temp_, so it has to be declared after it.
  const std::string root_ = temp_.Path("fixtures");
  // Null until the first Start. Being the last member it is destroyed first, so the variable is
  // restored before the temporary folders go.
  std::unique_ptr<velna::testing::ScopedEnv> caFile_;
};

TEST(WebServicesFormTest, FormTextIsDecoded) {
  // The text is split before it is decoded, so the "%26" in b stays inside the value and gives
  // "A&b". A name without "=" gets an empty value, a pair with a broken escape is dropped, and an
  // empty name is kept as a key.
  const auto values = velna::standins::ParseFormText("a=1&b=%41%26b&c=x+y&a=2&d&bad=%4&=e");
  EXPECT_EQ("1", values.at("a"));  // the first of two
  EXPECT_EQ("A&b", values.at("b"));
  EXPECT_EQ("x y", values.at("c"));
  EXPECT_EQ("", values.at("d"));
  EXPECT_EQ(0u, values.count("bad"));
  EXPECT_EQ("e", values.at(""));
}

TEST_F(WebServicesTest, ServesTheSiteOverHttpsWithTheCaItMade) {
  auto services = Start();
  ASSERT_NE(0, services->port());
  struct stat info {};
  ASSERT_EQ(0, stat(services->caFile().c_str(), &info));
  // 0022 masks the write bits of group and others: clients trust whatever this file holds, so
  // nobody but its owner may change it.
  EXPECT_EQ(0u, info.st_mode & 0022);

  const Answer page = Fetch(services->Url("/"));
  EXPECT_EQ(0, page.result);
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body.find("<h1>Velna</h1>"));
  EXPECT_EQ("text/html; charset=utf-8", page.Header("Content-Type"));

  const Answer catalog = Fetch(services->Url("/core/v4/products/all"));
  EXPECT_EQ(200, catalog.status);
  EXPECT_EQ("application/xml", catalog.Header("Content-Type"));
  EXPECT_NE(std::string::npos, catalog.body.find("<channel name=\"demo\">"));

  // Without the CA the server is not trusted.
  velna::testing::ScopedEnv noCa("VELNA_CA_FILE", std::nullopt);
  // The transfer result is checked rather than the status, because a failed TLS handshake brings
  // no HTTP answer at all.
  EXPECT_NE(0, Fetch(services->Url("/")).result);
}

TEST_F(WebServicesTest, PlainHttpWhenAskedOrBesideHttps) {
  {
    // The inner block ends this server before the next one starts.
    auto services = Start({}, false);
    EXPECT_EQ(200, Fetch(services->Url("/index.html")).status);
    EXPECT_EQ(0, services->Stop().exitCode);
  }
  const std::string portFile = work_.Path("both/port");
  velna::testing::MakeDirs(work_.Path("both"));
  // Started directly instead of through Start, because this run needs two listeners: the HTTPS
  // port goes to the first port file and the plain HTTP port to the second.
  velna::testing::ChildProcess both(VELNA_WEB_SERVICES,
                                    {"--root", root_, "--port-file", portFile, "--tls",
                                     "--http-port-file", work_.Path("both/http-port")});
  // The port files are read right after this, so the test must first wait until the server says
  // that it is listening.
  ASSERT_TRUE(both.WaitForOutput("listening on https://", 120'000)) << both.output();
  // Reading through an int drops a trailing newline, which would otherwise end up inside the
  // address; a missing file gives "0".
  auto port = [](const std::string& path) {
    std::ifstream in(path);
    int value = 0;
    in >> value;
    return std::to_string(value);
  };
  // The server leaves its CA certificate beside the port file, under that file's name with
  // ".ca.pem" added.
  velna::testing::ScopedEnv ca("VELNA_CA_FILE", portFile + ".ca.pem");
  EXPECT_EQ(200, Fetch("https://127.0.0.1:" + port(portFile) + "/").status);
  EXPECT_EQ(200, Fetch("http://127.0.0.1:" + port(work_.Path("both/http-port")) + "/").status);
  both.Kill(SIGTERM);
  EXPECT_EQ(0, both.Wait(120'000).exitCode);
}

TEST_F(WebServicesTest, SiteFilesHaveEtagsRangesAndStayInsideTheSite) {
  // The name has no extension, and the fixtures' own file at this path is answered as
  // application/xml in the test above. With JSON text in its place the type must become
  // application/json, so it follows the content and not the name.
  temp_.WriteFile("fixtures/site/core/v4/products/all", "{\"products\":[]}", 0644);
  temp_.WriteFile("fixtures/site/packages/VLNA/1.0/payload.zip", "0123456789", 0644);
  temp_.WriteFile("outside.txt", "secret", 0644);
  // A link within the site to a file outside it: it has to be answered as if it were absent,
  // though the target exists and can be read.
  ASSERT_EQ(0, symlink(temp_.Path("outside.txt").c_str(),
                       temp_.Path("fixtures/site/packages/link.txt").c_str()));
  auto services = Start();

  const Answer catalog = Fetch(services->Url("/core/v4/products/all"));
  EXPECT_EQ(200, catalog.status);
  EXPECT_EQ("{\"products\":[]}", catalog.body);
  EXPECT_EQ("application/json", catalog.Header("Content-Type"));

  const Answer whole = Fetch(services->Url("/packages/VLNA/1.0/payload.zip"));
  EXPECT_EQ("application/zip", whole.Header("Content-Type"));
  const std::string etag = whole.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // Both ends of a byte range are inclusive, so 2-5 of "0123456789" is the four bytes "2345"; the
  // 10 in Content-Range is the size of the whole file.
  const Answer part = Fetch(services->Url("/packages/VLNA/1.0/payload.zip"), "GET", "",
                            {{"Range", "bytes=2-5"}});
  EXPECT_EQ(206, part.status);
  EXPECT_EQ("2345", part.body);
  EXPECT_EQ("bytes 2-5/10", part.Header("Content-Range"));
  // Sending back the ETag of an unchanged file must give 304, which spares the client a second
  // download.
  EXPECT_EQ(304, Fetch(services->Url("/packages/VLNA/1.0/payload.zip"), "GET", "",
                       {{"If-None-Match", etag}})
                     .status);

  struct Case {
    const char* path;
    int status;
  };
  // An encoded ".." and a broken escape make the request itself wrong and give 400; a missing file
  // and the link that leads outside give 404. The body is searched too, so an error page cannot
  // carry the file's text either.
  for (const Case& c : {Case{"/packages/none.zip", 404}, Case{"/../outside.txt", 404},
                        Case{"/packages/%2e%2e/%2e%2e/outside.txt", 400},
                        Case{"/packages/link.txt", 404}, Case{"/packages/%zz", 400}}) {
    const Answer answer = Fetch(services->Url(c.path));
    EXPECT_EQ(c.status, answer.status) << c.path;
    EXPECT_EQ(std::string::npos, answer.body.find("secret")) << c.path;
  }
  // Site files answer GET and HEAD; another method on an existing file gives 405 and not 404.
  EXPECT_EQ(405, Fetch(services->Url("/index.html"), "POST", "x").status);
}

TEST_F(WebServicesTest, SignInPageFormRedirectsWithADeviceTokenForTheTokenEndpoint) {
  auto services = Start();
  // The device name decodes to a quote and a "<" between two letters. The page must write them as
  // entities, or the quote would end the form's value attribute early.
  const Answer page =
      Fetch(services->Url("/zul/authorize/v1/?client_id=QV_NX_ESD_5_0&locale=en_US"
                          "&response_type=device&device_id=dev-1&device_name=a%22%3Cb"
                          "&scope=openid,VelnaID&redirect_uri=" +
                          EncodedBase(*services)));
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body.find("action=\"/zul/authorize/v1/signin\""));
  EXPECT_NE(std::string::npos, page.body.find("value=\"a&quot;&lt;b\""));
  EXPECT_NE(std::string::npos, page.body.find("value=\"" + Base(*services) + "\""));
  EXPECT_EQ(400, Fetch(services->Url("/zul/authorize/v1/?client_id=x&device_id=d"
                                     "&redirect_uri=https%3A%2F%2Fp%2F"))
                     .status);

  EXPECT_NE(std::string::npos, SignIn(*services, "wrong").find("not correct"));
  const std::string redirect = SignIn(*services);
  const std::string prefix = Base(*services) + "?device_token=";
  // Searching backwards from position 0 can match just at the start, so this is a test for a
  // prefix. It is an ASSERT because the next line cuts the prefix off by its length.
  ASSERT_EQ(0u, redirect.rfind(prefix, 0)) << redirect;
  // No state was posted, so all that follows the prefix is the token.
  const std::string token = redirect.substr(prefix.size());
  velna::standins::TokenClaims claims;
  ASSERT_TRUE(velna::standins::ReadToken(token, claims));
  EXPECT_EQ("device", claims.kind);
  EXPECT_EQ("ada.marlow@velna.test", claims.email);

  // The token is put in as it stood in the redirect address, so it already has a form that fits a
  // URL-encoded body.
  const std::string form = "grant_type=device&device_id=dev-1&device_token=" + token +
                           "&client_id=QV_NX_ESD_5_0&client_secret=s&scope=openid&locale=en_US";
  const Answer profile = Fetch(services->Url("/zul/token/v1"), "POST", form,
                               {{"Content-Type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(200, profile.status);
  Json::Value json;
  ASSERT_TRUE(ParseJson(profile.body, json));
  // This id comes from the first user of the fixtures' identity/users.json and has to change along
  // with it.
  EXPECT_EQ("4F1C2A7E9B0D3E5A6C8B1F20@VelnaID", json["userId"].asString());
  EXPECT_EQ("ada.marlow@velna.test", json["email"].asString());
  EXPECT_FALSE(json["access_token"].asString().empty());

  // Another device, another client or no secret: refused.
  for (const std::string& wrong :
       {std::string("grant_type=device&device_id=dev-2&device_token=") + token +
            "&client_id=QV_NX_ESD_5_0&client_secret=s",
        "grant_type=device&device_id=dev-1&device_token=" + token +
            "&client_id=X&client_secret=s",
        "grant_type=device&device_id=dev-1&device_token=" + token + "&client_id=QV_NX_ESD_5_0",
        std::string("grant_type=device&device_id=dev-1&device_token=&client_id=QV_NX_ESD_5_0"
                    "&client_secret=s")}) {
    // The token is tied to the device and client it was issued for: the token of dev-1 sent with
    // device_id dev-2 is refused. The last body carries an empty token. These refusals are 400;
    // 401 is what the token-401 fault gives.
    EXPECT_EQ(400, Fetch(services->Url("/zul/token/v1"), "POST", wrong).status) << wrong;
  }
}

// The value of `name` in the query of `url`, decoded.
std::string QueryValue(const std::string& url, const std::string& name) {
  // Gives "" for an address without a query, for a missing name and for an empty value alike.
  const size_t query = url.find('?');
  if (query == std::string::npos) return "";
  // Undoes one level of encoding, so an address nested in a value comes out ready to be passed to
  // this function again.
  const auto values = velna::standins::ParseFormText(url.substr(query + 1));
  auto it = values.find(name);
  return it == values.end() ? "" : it->second;
}

TEST_F(WebServicesTest, SignInFlowsLeadThroughTheRedirectBasePages) {
  auto services = Start();
  // The state decodes to "s &1". Its blank and ampersand bring to light a step that decodes twice
  // or forgets to encode again, since the ampersand would then split the query.
  const std::string settings =
      "client_id=QV_NX_ESD_5_0&locale=en_US&response_type=device&device_id=dev-1"
      "&device_name=box&state=s%20%261&redirect_uri=" +
      EncodedBase(*services);
  const std::string authorize = services->Url("/zul/authorize/v1/?" + settings);
  const std::string base = Base(*services);

  // The separate window: its page follows "type3?external_url=", the
  // settings kept, the flow gone (or asking for the form with 401).
  struct Type3Case {
    std::string flow;
    int windowStatus;
  };
  // Both flows redirect in the same way; they differ in the status of the window's page, and even
  // the 401 answer must hold the sign-in form.
  for (const Type3Case& c : {Type3Case{"type3", 200}, Type3Case{"type3-unauthorized", 401}}) {
    const Answer redirect = Fetch(authorize + "&flow=" + c.flow);
    ASSERT_EQ(302, redirect.status) << c.flow;
    const std::string location = redirect.Header("Location");
    const std::string prefix = base + "type3?external_url=";
    ASSERT_EQ(0u, location.rfind(prefix, 0)) << location;
    std::string window;
    // Everything after the prefix is one encoded value. One decoding leaves a complete address
    // whose own parameters are still encoded: a "%20" inside it stands here as "%2520".
    ASSERT_TRUE(velna::standins::PercentDecode(location.substr(prefix.size()), window));
    ASSERT_EQ(0u, window.rfind(services->Url("/zul/authorize/v1/?"), 0)) << window;
    EXPECT_EQ("s &1", QueryValue(window, "state"));
    EXPECT_EQ(base, QueryValue(window, "redirect_uri"));
    const Answer page = Fetch(window);
    EXPECT_EQ(c.windowStatus, page.status) << window;
    EXPECT_NE(std::string::npos, page.body.find("id=\"signin\"")) << c.flow;
  }

  // The delegation round: the browser's page and the waiting page, whose
  // link ends the round with the form.
  const Answer start = Fetch(authorize + "&flow=delegation");
  ASSERT_EQ(302, start.status);
  const std::string location = start.Header("Location");
  ASSERT_EQ(0u, location.rfind(base + "delegation_start?", 0)) << location;
  // The redirect hands over two addresses, the waiting page as internal_url and the browser's page
  // as external_url.
  const std::string internal = QueryValue(location, "internal_url");
  const std::string external = QueryValue(location, "external_url");
  ASSERT_EQ(0u, internal.rfind(services->Url("/zul/delegation/v1/wait?"), 0)) << internal;
  ASSERT_EQ(0u, external.rfind(services->Url("/zul/delegation/v1/browser?"), 0)) << external;
  EXPECT_EQ(200, Fetch(external).status);
  const Answer wait = Fetch(internal);
  ASSERT_EQ(200, wait.status);
  const size_t link = wait.body.find("href=\"/zul/delegation/v1/end?");
  ASSERT_NE(std::string::npos, link) << wait.body;
  // The first quote after the match opens the href value, so the link starts one past it and runs
  // to the next quote.
  const size_t linkStart = wait.body.find('"', link) + 1;
  std::string end = wait.body.substr(linkStart, wait.body.find('"', linkStart) - linkStart);
  // In HTML the ampersands of the link are written as "&amp;". Each replacement shortens the text,
  // so the loop ends when none is left.
  for (size_t amp; (amp = end.find("&amp;")) != std::string::npos;) end.replace(amp, 5, "&");
  const Answer back = Fetch(services->Url(end));
  ASSERT_EQ(302, back.status);
  const std::string backLocation = back.Header("Location");
  ASSERT_EQ(0u, backLocation.rfind(base + "delegation_end?internal_url=", 0)) << backLocation;
  const std::string form = QueryValue(backLocation, "internal_url");
  EXPECT_EQ(200, Fetch(form).status) << form;
  // The flow must be gone from the form's address, or opening it would start the delegation round
  // again.
  EXPECT_EQ("", QueryValue(form, "flow"));
  // A round followed by the separate window.
  const std::string waitThen = QueryValue(
      Fetch(authorize + "&flow=delegation&then=type3").Header("Location"), "internal_url");
  EXPECT_EQ("type3", QueryValue(waitThen, "then"));
  // The end address takes the same query as the waiting page, so here the query is reused, from
  // its "?" on, without loading the page for its link.
  const Answer endThen =
      Fetch(services->Url("/zul/delegation/v1/end" + waitThen.substr(waitThen.find('?'))));
  // The end of the round turns "then" into the "flow" of the next address, which is how the
  // separate window comes after the delegation. The inner call takes the address out of the
  // redirect, the outer one reads its flow.
  EXPECT_EQ("type3",
            QueryValue(QueryValue(endThen.Header("Location"), "internal_url"), "flow"));
  // An unknown "then" is refused when the round starts, before the user is sent anywhere.
  EXPECT_EQ(400, Fetch(authorize + "&flow=delegation&then=other").status);

  // The pages of the redirect base, and a flow that is not known.
  for (const char* page :
       {"/type3?external_url=x", "/delegation_start", "/delegation_end", "/delegation_error"}) {
    EXPECT_EQ(200, Fetch(services->Url(page)).status) << page;
  }
  EXPECT_EQ(400, Fetch(authorize + "&flow=other").status);

  // The state comes back after the token.
  const Answer signIn = Fetch(services->Url("/zul/authorize/v1/signin"), "POST",
                              settings + "&email=ada.marlow%40velna.test&password=velna-demo",
                              {{"Content-Type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(302, signIn.status);
  const std::string final = signIn.Header("Location");
  // The first ampersand ends the token, because neither the base address nor the token part before
  // it holds one; the ampersand of the state itself is encoded as "%26".
  const size_t amp = final.find('&');
  ASSERT_NE(std::string::npos, amp) << final;
  EXPECT_EQ("&state=s%20%261", final.substr(amp));
  velna::standins::TokenClaims claims;
  EXPECT_TRUE(velna::standins::ReadToken(QueryValue(final, "device_token"), claims));
}

// As a real identity service, the stand-in redirects only to the address
// registered for the installer's client, its sign-in redirect base (this
// server under either loopback name): the sign-in page, the start and the
// end of a delegation round and the form's answer refuse any other
// redirect_uri, so that no caller leads the sign-in view to a redirect of
// its own making.
TEST_F(WebServicesTest, SignInRedirectsGoOnlyToTheRegisteredBase) {
  auto services = Start();
  const std::string port = std::to_string(services->port());
  // A neighbouring port that differs from the server's and stays in range: 65535 has no successor,
  // so 1 is taken there.
  const std::string other =
      std::to_string(services->port() == 65535 ? 1 : services->port() + 1);
  // The whole address has to match. An added path, query or fragment, a missing final slash,
  // another scheme or another port is refused even on the right host. In the "@" case the text
  // before the sign is user information and the host is what follows, so comparing the first
  // characters would not be enough.
  const struct {
    std::string redirect;
    bool registered;
  } cases[] = {
      {"https://localhost:" + port + "/", true},
      {"https://127.0.0.1:" + port + "/", true},
      {"https://evil.velna.test/", false},
      {"https://localhost:" + port +
           "/delegation_start?external_url=https://evil.velna.test/phish#",
       false},
      {"https://localhost:" + port + "/#", false},
      {"https://localhost:" + port + "/?x=1", false},
      {"https://localhost:" + port + "/other/", false},
      {"https://localhost:" + port, false},
      {"http://localhost:" + port + "/", false},
      {"https://localhost:" + other + "/", false},
      {"https://localhost:" + port + "@evil.velna.test/", false},
      {"", false},
  };
  const std::string settings =
      "client_id=QV_NX_ESD_5_0&locale=en_US&response_type=device&device_id=dev-1"
      "&device_name=box&redirect_uri=";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    std::string encoded = c.redirect;
    // Encodes in place. Without it the "#", "?" and "&" of some cases would end or split the outer
    // query, and the server would see a different redirect_uri from the one under test.
    ASSERT_TRUE(StringUtils::GetURLEncodedString(encoded));
    const std::string authorize = services->Url("/zul/authorize/v1/?" + settings + encoded);
    const Answer page = Fetch(authorize);
    EXPECT_EQ(c.registered ? 200 : 400, page.status);
    EXPECT_EQ(c.registered, page.body.find("id=\"signin\"") != std::string::npos);
    for (const char* flow : {"delegation", "type3"}) {
      const Answer redirect = Fetch(authorize + "&flow=" + flow);
      EXPECT_EQ(c.registered ? 302 : 400, redirect.status) << flow;
      const std::string location = redirect.Header("Location");
      // The check for an empty Location matters in the last case: there the redirect is "" too,
      // and an empty prefix matches any text, so a refusal would look like a redirect.
      EXPECT_EQ(c.registered, !location.empty() && location.rfind(c.redirect, 0) == 0)
          << location;
    }
    const Answer end = Fetch(services->Url("/zul/delegation/v1/end?" + settings + encoded));
    EXPECT_EQ(c.registered ? 302 : 400, end.status);
    // Here the expected prefix is not empty even when the redirect is, so a missing Location
    // cannot match and needs no check of its own.
    EXPECT_EQ(c.registered,
              end.Header("Location").rfind(c.redirect + "delegation_end?", 0) == 0)
        << end.Header("Location");
    const Answer signIn =
        Fetch(services->Url("/zul/authorize/v1/signin"), "POST",
              settings + encoded + "&email=ada.marlow%40velna.test&password=velna-demo",
              {{"Content-Type", "application/x-www-form-urlencoded"}});
    EXPECT_EQ(c.registered ? 302 : 400, signIn.status);
    EXPECT_EQ(c.registered,
              signIn.Header("Location").rfind(c.redirect + "?device_token=", 0) == 0)
        << signIn.Header("Location");
  }
}

TEST_F(WebServicesTest, EventsAreAcknowledgedAndRecordedInOrder) {
  auto services = Start();
  const Answer first =
      Fetch(services->Url(kEventPath), "POST", EventList({"guid-a", "guid-b"}));
  EXPECT_EQ(200, first.status);
  EXPECT_EQ(
      "<EventListAck><EventAck eventGuid=\"guid-a\"/><EventAck eventGuid=\"guid-b\"/>"
      "</EventListAck>",
      first.body);
  // The query does not change the handling, and this body becomes the second recorded file.
  EXPECT_EQ(200, Fetch(services->Url(std::string(kEventPath) + "?env=qa2"), "POST",
                       EventList({"guid-c"}))
                     .status);
  EXPECT_EQ(400, Fetch(services->Url(kEventPath), "POST", "<eventList/>").status);
  EXPECT_EQ(405, Fetch(services->Url(kEventPath)).status);

  const auto recorded = services->RecordedEvents();
  // Four requests were sent but two are recorded: the list without events and the GET were refused
  // and left no file.
  ASSERT_EQ(2u, recorded.size());
  EXPECT_EQ(EventList({"guid-a", "guid-b"}), recorded[0]);
  EXPECT_EQ(EventList({"guid-c"}), recorded[1]);
  struct stat info {};
  ASSERT_EQ(0, stat(services->recordDir().c_str(), &info));
  // The record folder is open to its owner alone.
  EXPECT_EQ(0700u, info.st_mode & 0777);

  const auto result = services->Stop();
  EXPECT_EQ(0, result.exitCode);
  // The count goes by events and not by requests: two guids in the first post and one in the
  // second make 3.
  EXPECT_NE(std::string::npos, result.out.find("3 events acknowledged")) << result.out;

  // A new start with the same folder goes on after the recorded events.
  services = Start();
  EXPECT_EQ(200, Fetch(services->Url(kEventPath), "POST", EventList({"guid-d"})).status);
  const auto later = services->RecordedEvents();
  ASSERT_EQ(3u, later.size());
  EXPECT_EQ(EventList({"guid-a", "guid-b"}), later[0]);
  // The new body is the third file. Had the numbering begun again at 1, it would have replaced the
  // first body, which is why later[0] is checked as well.
  EXPECT_EQ(EventList({"guid-d"}), later[2]);
}

TEST_F(WebServicesTest, FaultSwitches) {
  {
    auto services = Start({"token-401", "ack-wrong-case"});
    // The form lacks a token and would otherwise be answered 400, so the 401 shows that the fault
    // comes before the form is checked.
    EXPECT_EQ(401, Fetch(services->Url("/zul/token/v1"), "POST", "grant_type=device").status);
    EXPECT_EQ("<EventListAck><EventAck eventGuid=\"GUID-A\"/></EventListAck>",
              Fetch(services->Url(kEventPath), "POST", EventList({"guid-a"})).body);
  }
  {
    auto services = Start({"refuse"});
    ASSERT_NE(0, services->port());
    // The server has a port, yet no HTTP exchange comes about, so the client must report a
    // connection error instead of a status.
    EXPECT_EQ(VORERaruz::HTTPConnector::kStreamErrorPosix, Fetch(services->Url("/")).result);
  }
  {
    // Large enough that the cut falls well inside the body. The client has to report the failure
    // and not pass the shorter body off as complete.
    temp_.WriteFile("fixtures/site/big.bin", std::string(200000, 'x'), 0644);
    auto services = Start({"drop-body"});
    const Answer cut = Fetch(services->Url("/big.bin"));
    EXPECT_NE(0, cut.result);
    EXPECT_GT(200000u, cut.body.size());
  }
  {
    // A delay far beyond the client's time-out.
    auto services = Start({"delay=30000"});
    EXPECT_EQ(VORERaruz::HTTPConnector::kTimedOut,
              Fetch(services->Url("/"), "GET", "", {}, 1).result);
  }
  {
    // The catalog never answers; the other paths answer as ever.
    auto services = Start({"silent=/core/v4/products/all"});
    // The fault names the path alone, and the request carries a query: the match must leave the
    // query out.
    EXPECT_EQ(VORERaruz::HTTPConnector::kTimedOut,
              Fetch(services->Url("/core/v4/products/all?&channel=sti"), "GET", "", {}, 1)
                  .result);
    EXPECT_EQ(200, Fetch(services->Url("/")).status);
  }
}

// A field of /proc/<pid>/status ("Threads"), or -1.
int StatusField(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon is part of the comparison, so a field whose name merely begins with `name` is
    // passed over; stoi skips the tab before the number.
    if (line.rfind(name + ":", 0) == 0) return std::stoi(line.substr(name.size() + 1));
  }
  return -1;
}

// The file descriptors process `pid` has open.
size_t OpenFiles(pid_t pid) {
  size_t count = 0;
  // Every open descriptor is an entry of /proc/<pid>/fd; names that begin with a dot are the
  // folder's own "." and "..". A folder that cannot be opened counts as 0.
  if (DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

// A connection to the server that sends nothing.
velna::ScopedFd IdleConnection(uint16_t port) {
  velna::ScopedFd fd = velna::testing::ConnectToLoopback(port, std::chrono::seconds(60));
  // ASSERT macros cannot be used in a function that returns a value, so the failure is noted here
  // and the callers assert on the returned descriptor to stop.
  if (!fd) ADD_FAILURE() << "connect: " << strerror(errno);
  return fd;
}

// Asks before it sleeps, so a condition that already holds costs no time, and then again every 20
// ms for up to 90 seconds. The steady clock keeps changes of the system time out of the deadline.
bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Far fewer than one per connection: the server's workers, its event loop
// and its main thread, with room for the sanitizers' own.
constexpr int kThreadBound = 100;

// Clients that open connections and leave them idle hold no thread of the
// server, and do not keep it from answering.
TEST_F(WebServicesTest, ManyIdleConnectionsHoldFewThreads) {
  // Room for both ends of every connection (the server inherits the limit).
  rlimit limit{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
  const rlimit before = limit;
  // Changes the soft limit and stays within the hard one, which an ordinary process cannot raise
  // again once it is lowered.
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 3400);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &limit));
  // A failed ASSERT returns from the test at once; the destructor puts the old limit back on that
  // way out too, so later tests are not affected.
  struct Restore {
    rlimit limit;
    ~Restore() { setrlimit(RLIMIT_NOFILE, &limit); }
  } restore{before};
  // Keeps 300 descriptors free for everything else. With the limit at 3400 all 3000 connections
  // are made; with a hard limit of 1024 it is 724.
  const size_t count = std::min<size_t>(3000, limit.rlim_cur - 300);
  auto services = Start();
  const size_t opened = OpenFiles(services->pid());
  std::vector<velna::ScopedFd> idle;
  for (size_t i = 0; i < count; ++i) {
    idle.push_back(IdleConnection(services->port()));
    ASSERT_TRUE(idle.back()) << i;
  }
  // A connect succeeds as soon as the kernel has queued the connection, before the server accepts
  // it. Threads counted without this wait might be those of a server that holds few of the
  // connections yet.
  ASSERT_TRUE(WaitUntil([&] { return OpenFiles(services->pid()) >= opened + count; }))
      << OpenFiles(services->pid());
  EXPECT_LE(StatusField(services->pid(), "Threads"), kThreadBound);
  const Answer page = Fetch(services->Url("/"));
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body.find("<h1>Velna</h1>"));
  // Measured again because the server has by now handled a request beside the idle connections.
  EXPECT_LE(StatusField(services->pid(), "Threads"), kThreadBound);
}

// Idle connections that fill the server's file descriptors give way, the
// longest idle first, and the server still answers.
TEST_F(WebServicesTest, IdleConnectionsGiveWayWhenTheyFillTheServersFiles) {
  // Plain HTTP, because the end of this test writes a request by hand on a raw socket.
  auto services = Start({}, false);
  rlimit limit{};
  ASSERT_EQ(0, prlimit(services->pid(), RLIMIT_NOFILE, nullptr, &limit));
  // Leaves room for 100 more descriptors, while the loop below opens 300 connections, so the
  // server must close some to take in the rest.
  limit.rlim_cur = OpenFiles(services->pid()) + 100;
  // Set on the server's process alone; the test needs its own descriptors for all 300 client ends.
  ASSERT_EQ(0, prlimit(services->pid(), RLIMIT_NOFILE, &limit, nullptr));
  std::vector<velna::ScopedFd> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(IdleConnection(services->port()));
    ASSERT_TRUE(idle.back()) << i;
  }
  char byte;
  // recv returns 0 when the other side has closed in good order. It waits for that, so the server
  // may be late with it; the front is the oldest connection and so the first to give way.
  EXPECT_EQ(0, recv(idle.front().get(), &byte, 1, 0));  // closed by the server
  EXPECT_LE(OpenFiles(services->pid()), limit.rlim_cur);
  const Answer page = Fetch(services->Url("/"));
  EXPECT_EQ(200, page.status);
  EXPECT_NE(std::string::npos, page.body.find("<h1>Velna</h1>"));
  // The newest connections are still open and served.
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  // MSG_NOSIGNAL turns a connection that is already closed into a failed send, where SIGPIPE would
  // otherwise end the whole test program.
  EXPECT_EQ(static_cast<ssize_t>(request.size()),
            send(idle.back().get(), request.data(), request.size(), MSG_NOSIGNAL));
  // One byte is enough to show that an answer came.
  EXPECT_EQ(1, recv(idle.back().get(), &byte, 1, 0));
}

TEST_F(WebServicesTest, CommandLineMistakesAreRefused) {
  struct Case {
    std::vector<std::string> args;
  };
  const std::string port = work_.Path("port");
  // Among the refused values are a negative delay and a silent path without its leading slash.
  for (const Case& c :
       {Case{{"--port-file", port}}, Case{{"--root", temp_.Path("none"), "--port-file", port}},
        Case{{"--root", root_}},
        Case{{"--root", root_, "--port-file", port, "--fault", "sometimes"}},
        Case{{"--root", root_, "--port-file", port, "--fault", "delay=-1"}},
        Case{{"--root", root_, "--port-file", port, "--fault", "silent=core/v4/products/all"}},
        Case{{"--root", root_, "--port-file", port, "--verbose"}}}) {
    const auto result = velna::testing::RunProgram(VELNA_WEB_SERVICES, c.args);
    EXPECT_EQ(2, result.exitCode) << c.args.back();
    EXPECT_NE(std::string::npos, result.err.find("usage:"));
  }
  // None of the refused runs may leave a port file, since a caller waiting for that file would
  // take it for a running server.
  EXPECT_NE(0, access(port.c_str(), F_OK));
}

TEST_F(WebServicesTest, StartScriptPointsASandboxAtTheServer) {
  const std::string sandbox = temp_.Path("sandbox");
  const auto started =
      velna::testing::RunProgram(std::string(VELNA_SOURCE_TREE) + "/scripts/start-web-services",
                                 {sandbox, VELNA_BUILD_TREE, root_}, {}, 180'000);
  ASSERT_EQ(0, started.exitCode) << started.out << started.err;
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  const std::string state = sandbox + "/web-services";
  // The server was started by the script and not by this test, so its pid file is the way to reach
  // it.
  const pid_t pid = std::stoi(read(state + "/pid"));
  // Whatever fails below, the server does not outlive the test.
  struct StopAtEnd {
    pid_t pid;
    // Set once the test has sent the signal itself, so that the destructor does not signal a pid
    // that may since have passed to another process.
    bool stopped = false;
    ~StopAtEnd() {
      if (!stopped) kill(pid, SIGTERM);
    }
  } stopAtEnd{pid};
  const std::string host = "127.0.0.1:" + std::to_string(std::stoi(read(state + "/port")));
  // The newlines on both sides make sure the setting stands on a line of its own, ready to be
  // copied.
  EXPECT_NE(std::string::npos, started.out.find("\nVELNA_CA_FILE=" + state + "/ca.pem\n"))
      << started.out;

  // The file written by the script is read with the configuration loader itself, so the test
  // covers its format as well as its values.
  const auto hosts = velna::config::LoadServiceHosts(sandbox + "/etc/velna/service-hosts.conf");
  for (int i = 0; i < velna::config::kIdentityEnvironmentCount; ++i) {
    EXPECT_EQ(host, hosts.identity[i]);
    EXPECT_EQ("7c1f0a3e-5b2d-4e8f-9a61-c3d7b2e40f19", hosts.identityClientSecret[i]);
  }
  for (int i = 0; i < velna::config::kEventServiceKindCount; ++i) {
    EXPECT_EQ(host, hosts.eventService[i]);
  }
  // The sign-in redirect base: the server under its other name.
  EXPECT_EQ("localhost:" + std::to_string(std::stoi(read(state + "/port"))),
            hosts.installerPages);
  EXPECT_EQ(host, hosts.networkCheck);
  EXPECT_EQ(host, hosts.productCdn[0]);
  EXPECT_EQ(std::vector<std::string>{host}, hosts.packageDownload);
  EXPECT_EQ(0, access((sandbox + "/var/lib/Velna/KWR/LQV/ZULLib.dylib").c_str(), R_OK));

  {
    velna::testing::ScopedEnv ca("VELNA_CA_FILE", state + "/ca.pem");
    EXPECT_EQ(200, Fetch("https://" + host + "/").status);
  }
  // The server is no child of this test: wait until it has gone. Whoever
  // reaps it may do so late; ended, it is a zombie until then.
  stopAtEnd.stopped = true;
  ASSERT_EQ(0, kill(pid, SIGTERM));
  // State 0 stands for a process that is no longer there; "Z" and "X" are processes that have
  // ended but are not yet gone from the table.
  const auto ended = [pid] {
    const char state = velna::testing::ProcessState(pid);
    return state == 0 || state == 'Z' || state == 'X';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(ended());
  // Read after the process has ended, because the server logs this word on its way out.
  EXPECT_NE(std::string::npos, read(state + "/server.log").find("stopped"));
}

}  // namespace
