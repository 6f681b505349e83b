/*
 * Answers proxy clients on loopback, one request per connection. ServeConnection reads the
 * request, logs and counts it under mutex_, then sends 407 or hands it to Forward for plain
 * requests or Tunnel for CONNECT. Both find the target with SplitAuthority and open it with
 * ConnectLoopback, where an empty descriptor leads to a 502. Their relay loops wake at least every
 * 200 ms to see whether the server is stopping.
 */
#include "testing/http/test_proxy_server.h"

#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>

#include "foundation/base/scoped_fd.h"

namespace velna::testing {
namespace {

std::string Base64(const std::string& text) {
  // Four output characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For "user:pw", 7 bytes give 4 * 3 + 1 = 13; the call returns 12, and
  // the resize drops the NUL.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(text.data()),
                             static_cast<int>(text.size()));
  out.resize(static_cast<size_t>(size));
  return out;
}

void SendAnswer(ServerStream& stream, int status, const HttpHeaderList& extra,
                const std::string& body) {
  HttpHeaderList headers = extra;
  headers.emplace_back("Content-Length", std::to_string(body.size()));
  headers.emplace_back("Connection", "close");
  stream.Write(BuildResponseHead(status, "", headers) + body);
}

// Splits "host:port", "[::1]:port" or the authority of "http://host:port/..."
// into host and port. False when there is no usable authority.
bool SplitAuthority(const std::string& target, std::string& host, std::string& port) {
  std::string authority = target;
  size_t scheme = authority.find("://");
  std::string defaultPort = "80";
  if (scheme != std::string::npos) {
    if (authority.compare(0, scheme, "https") == 0) defaultPort = "443";
    authority = authority.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
  }
  if (authority.empty()) return false;
  size_t colon = authority.rfind(':');
  size_t bracket = authority.rfind(']');
  // A colon counts as the port separator only after the closing bracket. In "[::1]" the last colon
  // is at 2 and the bracket at 4, so the default port applies; in "[::1]:8080" the colon at 5
  // splits off the port.
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    host = authority;
    port = defaultPort;
  }
  // getaddrinfo takes IPv6 literals without brackets, so "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return !host.empty() && !port.empty();
}

// Connects to a loopback target only: the tests must never reach out.
velna::ScopedFd ConnectLoopback(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // The port must be a number; a service name makes the lookup fail and so ends in an empty
  // descriptor.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  bool named = host == "localhost";
  if (getaddrinfo(named ? "127.0.0.1" : host.c_str(), port.c_str(), &hints, &found) != 0) {
    return velna::ScopedFd();
  }
  velna::ScopedFd fd;
  // Takes the first loopback entry that accepts a connection. Entries with other addresses are
  // skipped before a socket is even created, so a name that resolves elsewhere yields an empty
  // descriptor.
  for (addrinfo* entry = found; entry && !fd; entry = entry->ai_next) {
    bool loopback = false;
    if (entry->ai_family == AF_INET) {
      auto* address = reinterpret_cast<sockaddr_in*>(entry->ai_addr);
      loopback = (ntohl(address->sin_addr.s_addr) >> 24) == 127;
    } else if (entry->ai_family == AF_INET6) {
      auto* address = reinterpret_cast<sockaddr_in6*>(entry->ai_addr);
      loopback = IN6_IS_ADDR_LOOPBACK(&address->sin6_addr);
    }
    if (!loopback) continue;
    velna::ScopedFd candidate(socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (candidate && connect(candidate.get(), entry->ai_addr, entry->ai_addrlen) == 0) {
      fd = std::move(candidate);
    }
  }
  freeaddrinfo(found);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into a false
// return instead of a SIGPIPE that would end the test process. Size 0 succeeds at once, which
// Forward relies on for empty bodies.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TestProxyServer::TestProxyServer(std::string userName, std::string password)
    : expectedCredentials_(Base64(userName + ":" + password)) {
  // Started in the body, once the credentials, mutex and counters are initialized, because
  // connection threads use them.
  Start();
}

// Stop must be called here and not left to the base class: by the time the base destructor runs,
// the fields and the ServeConnection override that connection threads use are gone.
TestProxyServer::~TestProxyServer() { Stop(); }

std::string TestProxyServer::Url() const {
  return "http://127.0.0.1:" + std::to_string(port());
}

void TestProxyServer::SetRejectAll(bool rejectAll) {
  std::lock_guard<std::mutex> lock(mutex_);
  rejectAll_ = rejectAll;
}

int TestProxyServer::AttemptCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(log_.size());
}

int TestProxyServer::RejectedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rejected_;
}

// Counted when the credentials are accepted, before the target is contacted, so a request that
// ends in 502 is included.
int TestProxyServer::ForwardedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return forwarded_;
}

std::vector<HttpRequestRecord> TestProxyServer::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

// The scheme matches in any case and may be followed by extra spaces, but the encoded pair must
// match exactly. Takes no lock itself, since ServeConnection calls it with mutex_ held and the
// mutex is not recursive.
bool TestProxyServer::Authorized(const HttpRequestRecord& request) const {
  std::string value = request.Header("Proxy-Authorization");
  if (value.size() < 6 || !EqualsIgnoreCase(value.substr(0, 6), "Basic ")) return false;
  size_t begin = value.find_first_not_of(' ', 6);
  return begin != std::string::npos && value.substr(begin) == expectedCredentials_;
}

void TestProxyServer::ServeConnection(ServerStream& stream, int connectionId) {
  std::string carry;
  HttpRequestRecord request;
  request.connectionId = connectionId;
  ReadRequestResult result = ReadHttpRequest(stream, carry, request);
  // Neither a closed connection nor a malformed request reaches the log or the counters.
  if (result == ReadRequestResult::kClosed) return;
  if (result == ReadRequestResult::kMalformed) {
    SendAnswer(stream, 400, {}, "bad request");
    return;
  }
  bool accept;
  {
    // Log entry and counter change under one lock, so the attempt count equals rejected plus
    // forwarded. This happens before any answer is sent, so a client that has its answer is
    // already counted. The lock ends before the network work, which could otherwise block the
    // accessors for as long as a tunnel lives.
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(request);
    accept = !rejectAll_ && Authorized(request);
    if (accept) {
      ++forwarded_;
    } else {
      ++rejected_;
    }
  }
  if (!accept) {
    SendAnswer(stream, 407, {{"Proxy-Authenticate", "Basic realm=\"velna-test\""}},
               "proxy authentication required");
    return;
  }
  if (request.method == "CONNECT") {
    Tunnel(stream, request, carry);
  } else {
    Forward(stream, request);
  }
}

void TestProxyServer::Forward(ServerStream& client, const HttpRequestRecord& request) {
  std::string host, port;
  velna::ScopedFd upstream;
  // SplitAuthority also accepts a bare "host:port", so the extra "://" check limits forwarding to
  // absolute-form targets; others get 502.
  if (SplitAuthority(request.target, host, port) &&
      request.target.find("://") != std::string::npos) {
    upstream = ConnectLoopback(host, port);
  }
  if (!upstream) {
    SendAnswer(client, 502, {}, "cannot reach " + request.target);
    return;
  }
  std::string head = request.method + " " + request.path +
                     (request.query.empty() ? "" : "?" + request.query) + " HTTP/1.1\r\n";
  // Besides the proxy's own headers, the connection and body-length headers are dropped, because
  // the lines below write new ones that fit the body as it is sent here.
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoreCase(name, "Proxy-Authorization") ||
        EqualsIgnoreCase(name, "Proxy-Connection") || EqualsIgnoreCase(name, "Connection") ||
        EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding")) {
      continue;
    }
    head += name + ": " + value + "\r\n";
  }
  // An empty body still gets "Content-Length: 0" if the client announced a body; a plain GET gets
  // no length header.
  if (!request.body.empty() || request.HasHeader("Content-Length") ||
      request.HasHeader("Transfer-Encoding")) {
    head += "Content-Length: " + std::to_string(request.body.size()) + "\r\n";
  }
  head += "Connection: close\r\n\r\n";
  if (!SendAll(upstream.get(), head.data(), head.size()) ||
      !SendAll(upstream.get(), request.body.data(), request.body.size())) {
    SendAnswer(client, 502, {}, "upstream write failed");
    return;
  }
  // The origin closes after its answer: relay until then.
  char buffer[16 * 1024];
  for (;;) {
    pollfd fds[1] = {{upstream.get(), POLLIN, 0}};
    // The timeout lets the loop notice stopping() while the origin is silent. Without it a stalled
    // origin would hold this thread.
    int ready = poll(fds, 1, 200);
    if (stopping()) return;
    if (ready <= 0) continue;
    ssize_t n = recv(upstream.get(), buffer, sizeof buffer, 0);
    if (n <= 0 || !client.Write(buffer, static_cast<size_t>(n))) return;
  }
}

void TestProxyServer::Tunnel(ServerStream& client, const HttpRequestRecord& request,
                             std::string& carry) {
  std::string host, port;
  velna::ScopedFd upstream;
  if (SplitAuthority(request.target, host, port)) upstream = ConnectLoopback(host, port);
  if (!upstream) {
    SendAnswer(client, 502, {}, "cannot reach " + request.target);
    return;
  }
  if (!client.Write("HTTP/1.1 200 Connection established\r\n\r\n")) return;
  // carry holds bytes that arrived together with the CONNECT head. They must go upstream before
  // anything read later, or the tunnelled stream would lose its start.
  if (!carry.empty() && !SendAll(upstream.get(), carry.data(), carry.size())) return;
  char buffer[16 * 1024];
  while (!stopping()) {
    pollfd fds[2] = {{client.fd(), POLLIN, 0}, {upstream.get(), POLLIN, 0}};
    if (poll(fds, 2, 200) <= 0) continue;
    // Hang-up and error count as readable, so the read reports them and ends the tunnel; otherwise
    // poll would return at once each time and the loop would spin. The end of either side closes
    // both directions.
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = client.Read(buffer, sizeof buffer);
      if (n <= 0 || !SendAll(upstream.get(), buffer, static_cast<size_t>(n))) return;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(upstream.get(), buffer, sizeof buffer, 0);
      if (n <= 0 || !client.Write(buffer, static_cast<size_t>(n))) return;
    }
  }
}

}  // namespace velna::testing
