#pragma once

// A forward HTTP proxy on 127.0.0.1 for proxy tests.
//
//   TestProxyServer proxy("user", "secret");
//   ScopedEnv env("http_proxy", proxy.Url());       // http://127.0.0.1:<port>
//   ... the client's request goes through the proxy ...
//   EXPECT_EQ(2, proxy.AttemptCount());             // 407, then accepted
//
// Every request that carries "Proxy-Authorization: Basic <base64 user:password>"
// with the right pair is forwarded: an absolute-form request
// ("GET http://127.0.0.1:8080/x HTTP/1.1") is sent on to its origin with
// "Connection: close" (Proxy-Authorization and Proxy-Connection removed) and
// the origin's answer is relayed; a CONNECT gets "200 Connection
// established" and then a byte tunnel to its target (so HTTPS passes
// through). A request without valid credentials, or any request while
// SetRejectAll(true), gets 407 with "Proxy-Authenticate: Basic
// realm=\"velna-test\"". Forwarding reaches loopback targets only
// (127.0.0.0/8, localhost, [::1]); any other target gets 502.
//
// Every request counts as one attempt and is logged (method, target,
// headers) in arrival order. Each answer closes its connection, so one
// connection carries one attempt.
//
// Threads: one thread per connection; every public method may be called from
// any thread. The destructor stops the proxy and cuts open tunnels.
#include <mutex>
#include <string>
#include <vector>

#include "testing/http/http_wire.h"
#include "testing/http/loopback_server.h"

namespace velna::testing {

class TestProxyServer : public LoopbackServer {
 public:
  TestProxyServer(std::string userName, std::string password);
  ~TestProxyServer() override;

  // "http://127.0.0.1:<port>"
  std::string Url() const;

  // Answer 407 to every request, whatever its credentials.
  void SetRejectAll(bool rejectAll);

  // Requests received (each is one authentication attempt).
  int AttemptCount() const;
  // Requests answered with 407.
  int RejectedCount() const;
  // Requests forwarded (or tunnelled).
  int ForwardedCount() const;
  std::vector<HttpRequestRecord> Requests() const;

 protected:
  void ServeConnection(ServerStream& stream, int connectionId) override;

 private:
  bool Authorized(const HttpRequestRecord& request) const;
  void Forward(ServerStream& client, const HttpRequestRecord& request);
  void Tunnel(ServerStream& client, const HttpRequestRecord& request, std::string& carry);

  const std::string expectedCredentials_;  // base64 of "user:password"
  mutable std::mutex mutex_;               // guards the fields below
  bool rejectAll_ = false;
  int rejected_ = 0;
  int forwarded_ = 0;
  std::vector<HttpRequestRecord> log_;
};

}  // namespace velna::testing
