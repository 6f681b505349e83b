#pragma once

// A proxy that asks for NTLM, for tests of clients behind such proxies. It is
// the route handler of a TestHttpServer that the client uses as its proxy
// (absolute-form requests reach the route of their path):
//
//   TestHttpServer proxy;
//   NtlmProxyHandshake ntlm("CORP", "user", HttpResponse::Text(200, "body"));
//   proxy.SetRouteHandler("/f", ntlm.Handler());
//   ScopedEnv env("http_proxy", proxy.Url());
//   ... the client fetches http://<any loopback origin>/f ...
//   EXPECT_EQ(1, ntlm.CompletedHandshakes());
//
// A request without NTLM credentials gets 407 with "Proxy-Authenticate:
// NTLM". A negotiate message (type 1) gets 407 with a challenge (type 2) on
// the same connection; the authenticate message (type 3) that follows on
// that connection is checked: its signature and type, the domain and user
// names it carries, and a response to the challenge at least as long as an
// NTLM response (24 bytes). A good one gets the configured answer, a bad one
// a 407 and a line in Problems(). The password is not verified: the
// client's NTLM arithmetic is libcurl's.
//
// Threads: the handler runs on the server's connection threads; every
// method may be called from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/test_http_server.h"

namespace velna::testing {

class NtlmProxyHandshake {
 public:
  NtlmProxyHandshake(std::string domain, std::string user, HttpResponse answer);

  // The route handler (it refers to this object, which must outlive it).
  HttpHandler Handler();

  int CompletedHandshakes() const;
  int Challenges() const;
  std::vector<std::string> Problems() const;

 private:
  HttpResponse Handle(const HttpRequestRecord& request);
  // Empty when `message` is a good authenticate message.
  std::string CheckAuthenticate(const std::string& message) const;

  const std::string domain_;
  const std::string user_;
  const HttpResponse answer_;
  mutable std::mutex mutex_;        // guards the fields below
  std::map<int, bool> challenged_;  // connection id -> a challenge went out on it
  int completed_ = 0;
  int challenges_ = 0;
  std::vector<std::string> problems_;
};

}  // namespace velna::testing
