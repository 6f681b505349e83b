// The TLS mode and the forward proxy, driven by libcurl as a client.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <string>

#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/test_proxy_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/temp_dir.h"

namespace velna::testing {
namespace {

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  // Status of the proxy's answer to CONNECT, kept apart from status because a refused tunnel
  // yields no answer from the origin. Stays 0 when no CONNECT was made.
  long connectStatus = 0;
  std::string body;
  // OpenSSL's certificate verification code; 0 means the chain verified.
  long verifyResult = 0;
};

// An empty string leaves that feature off. The tests fill this by position, as in {caFile, proxy,
// userPassword}, so the field order matters.
struct CurlOptions {
  std::string caFile;
  std::string proxy;
  std::string proxyUserPassword;
};

// libcurl's write callback, which may run several times per body. Returning anything other than
// size * count would make libcurl abort the transfer.
size_t Append(char* data, size_t size, size_t count, void* body) {
  static_cast<std::string*>(body)->append(data, size * count);
  return size * count;
}

// Performs one GET on a fresh handle, so no connection, credentials or TLS session carries over
// from one fetch to the next. HTTP errors such as 407 still leave code at CURLE_OK for plain
// requests.
CurlResult Fetch(const std::string& url, const CurlOptions& options = {}) {
  CurlResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsafe in a process that also runs
  // server threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  // Set even when empty, since an explicit empty string also overrides proxy variables in the
  // environment.
  curl_easy_setopt(curl, CURLOPT_PROXY, options.proxy.c_str());  // "" = no proxy
  // Every host goes through the proxy given, whatever no_proxy says.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (!options.caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.proxyUserPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, options.proxyUserPassword.c_str());
    // With Basic as the only method, libcurl sends the credentials on the first request instead of
    // waiting for a 407, so each fetch makes a single attempt.
    curl_easy_setopt(curl, CURLOPT_PROXYAUTH, CURLAUTH_BASIC);
  }
  result.code = curl_easy_perform(curl);
  // The values belong to the handle and must be read before cleanup.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &result.connectStatus);
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &result.verifyResult);
  curl_easy_cleanup(curl);
  return result;
}

// Four servers differ only in their certificate, and the client trusts just the first authority,
// so each failure comes from the certificate and not from the route.
TEST(TlsTestServerTest, ValidExpiredWrongNameAndUnknownCa) {
  TempDir dir;
  TestCertificateAuthority ca;
  TestCertificateAuthority otherCa("Unknown Test CA");
  std::string caFile = ca.WriteCertificate(dir.Path("ca.pem"));

  TestHttpServer valid(MakeTlsStreamFactory(ca.ValidServer()));
  TestHttpServer expired(MakeTlsStreamFactory(ca.ExpiredServer()));
  TestHttpServer wrongName(MakeTlsStreamFactory(ca.WrongNameServer()));
  TestHttpServer unknown(MakeTlsStreamFactory(otherCa.ValidServer()));
  for (TestHttpServer* server : {&valid, &expired, &wrongName, &unknown}) {
    server->SetRoute("/x", HttpResponse::Text(200, "secure"));
  }
  EXPECT_EQ(0u, valid.Url().find("https://127.0.0.1:"));

  CurlResult result = Fetch(valid.Url("/x"), {caFile, "", ""});
  EXPECT_EQ(CURLE_OK, result.code);
  EXPECT_EQ("secure", result.body);
  // By name as well as by address.
  result = Fetch("https://localhost:" + std::to_string(valid.port()) + "/x", {caFile, "", ""});
  // The same certificate has to cover both the address and the name localhost.
  EXPECT_EQ(CURLE_OK, result.code);

  result = Fetch(expired.Url("/x"), {caFile, "", ""});
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, result.code);
  EXPECT_EQ(long{X509_V_ERR_CERT_HAS_EXPIRED}, result.verifyResult);

  result = Fetch(wrongName.Url("/x"), {caFile, "", ""});
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, result.code);

  result = Fetch(unknown.Url("/x"), {caFile, "", ""});
  EXPECT_EQ(CURLE_PEER_FAILED_VERIFICATION, result.code);
  // Any nonzero code will do: the test asks that the chain fails, not for one particular reason.
  EXPECT_NE(0, result.verifyResult);

  // Rejected handshakes never reach the request log.
  EXPECT_EQ(0, expired.RequestCount() + wrongName.RequestCount() + unknown.RequestCount());
  // One fetch by address and one by name.
  EXPECT_EQ(2, valid.RequestCount());
}

// Three fetches go through the proxy with no, wrong and right credentials, and only the last may
// reach the origin.
TEST(ProxyTestServerTest, RejectsWithoutCredentialsAndForwardsWithThem) {
  TestHttpServer origin;
  origin.SetRoute("/p", HttpResponse::Text(200, "via proxy"));
  TestProxyServer proxy("user", "s3cret");

  CurlResult result = Fetch(origin.Url("/p?a=1"), {"", proxy.Url(), ""});
  // For plain HTTP the 407 is an ordinary complete response, so the transfer itself succeeds.
  EXPECT_EQ(CURLE_OK, result.code);
  EXPECT_EQ(407, result.status);
  result = Fetch(origin.Url("/p?a=1"), {"", proxy.Url(), "user:wrong"});
  EXPECT_EQ(407, result.status);
  result = Fetch(origin.Url("/p?a=1"), {"", proxy.Url(), "user:s3cret"});
  EXPECT_EQ(200, result.status);
  EXPECT_EQ("via proxy", result.body);

  // One attempt per fetch: two rejected plus one forwarded.
  EXPECT_EQ(3, proxy.AttemptCount());
  EXPECT_EQ(2, proxy.RejectedCount());
  EXPECT_EQ(1, proxy.ForwardedCount());
  auto requests = proxy.Requests();
  ASSERT_EQ(3u, requests.size());
  // The client sends the proxy the full URL; the checks below show that Forward shortened it to
  // path and query.
  EXPECT_EQ(origin.Url("/p?a=1"), requests[2].target);
  // The origin sees an origin-form request without the proxy's credentials.
  auto seen = origin.Requests();
  ASSERT_EQ(1u, seen.size());
  EXPECT_EQ("/p?a=1", seen[0].target);
  EXPECT_FALSE(seen[0].HasHeader("Proxy-Authorization"));

  // The credentials that worked above must now fail, which shows that the switch overrides them.
  proxy.SetRejectAll(true);
  result = Fetch(origin.Url("/p"), {"", proxy.Url(), "user:s3cret"});
  EXPECT_EQ(407, result.status);
}

// The client checks the origin's certificate through the tunnel, so success also shows that the
// bytes passed unchanged.
TEST(ProxyTestServerTest, TunnelsTlsThroughConnect) {
  TempDir dir;
  TestCertificateAuthority ca;
  std::string caFile = ca.WriteCertificate(dir.Path("ca.pem"));
  TestHttpServer origin(MakeTlsStreamFactory(ca.ValidServer()));
  origin.SetRoute("/t", HttpResponse::Text(200, "tunnelled"));
  TestProxyServer proxy("user", "pw");

  CurlResult result = Fetch(origin.Url("/t"), {caFile, proxy.Url(), ""});
  // Unlike a plain request, a refused CONNECT leaves no path to the origin, so the transfer fails
  // and the 407 appears only in connectStatus.
  EXPECT_NE(CURLE_OK, result.code);
  EXPECT_EQ(407, result.connectStatus);

  result = Fetch(origin.Url("/t"), {caFile, proxy.Url(), "user:pw"});
  EXPECT_EQ(CURLE_OK, result.code);
  EXPECT_EQ("tunnelled", result.body);
  auto requests = proxy.Requests();
  // Two CONNECTs and no GET, because the request itself travels encrypted inside the tunnel.
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("CONNECT", requests[1].method);
  EXPECT_EQ(origin.HostPort(), requests[1].target);
}

TEST(ProxyTestServerTest, RefusesToForwardOutsideLoopback) {
  TestProxyServer proxy("user", "pw");
  CurlResult result = Fetch("http://192.0.2.1:9/x", {"", proxy.Url(), "user:pw"});
  EXPECT_EQ(502, result.status);
}

}  // namespace
}  // namespace velna::testing
