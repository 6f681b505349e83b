// A test server whose connections are served by a fixed pool of workers.
#include "testing/http/connection_pool.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "testing/http/loopback_client.h"
#include "testing/http/test_certificates.h"
#include "testing/http/test_http_server.h"
#include "testing/http/tls_server_stream.h"
#include "testing/temp_dir.h"

namespace velna::testing {
namespace {

using std::chrono::milliseconds;

constexpr size_t kWorkers = 4;

// The threads of this process now.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

velna::ScopedFd Connect(uint16_t port) {
  velna::ScopedFd fd = ConnectToLoopback(port, std::chrono::seconds(30));
  EXPECT_TRUE(fd);
  return fd;
}

void Send(int fd, const std::string& text) {
  EXPECT_EQ(static_cast<ssize_t>(text.size()),
            send(fd, text.data(), text.size(), MSG_NOSIGNAL));
}

// Reads until the connection ends (or the read times out).
std::string ReadToEnd(int fd) {
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) answer.append(buffer, n);
  return answer;
}

// Reads one answer whose body is `bodySize` bytes.
std::string ReadAnswer(int fd, size_t bodySize) {
  std::string answer;
  char byte;
  while (answer.find("\r\n\r\n") == std::string::npos && recv(fd, &byte, 1, 0) == 1) {
    answer += byte;
  }
  while (answer.size() - answer.find("\r\n\r\n") - 4 < bodySize && recv(fd, &byte, 1, 0) == 1) {
    answer += byte;
  }
  return answer;
}

std::string Request(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

TEST(ConnectionPoolTest, IdleConnectionsHoldNoThreadAndTheServerStillAnswers) {
  TestHttpServer server(nullptr, {kWorkers, std::chrono::seconds(30)});
  server.SetRoute("/a", HttpResponse::Text(200, "alpha"));
  const int threads = ThreadCount();
  constexpr int kIdle = 300;
  std::vector<velna::ScopedFd> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(Connect(server.port()));
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == kIdle; }));
  EXPECT_EQ(ThreadCount(), threads);

  // Kept alive: the second request comes after the first answer, on a
  // connection that waited idle in between; the last two come in one piece.
  velna::ScopedFd kept = Connect(server.port());
  Send(kept.get(), Request("/a"));
  const std::string first = ReadAnswer(kept.get(), 5);
  EXPECT_EQ(first.substr(first.find("\r\n\r\n") + 4), "alpha") << first;
  Send(kept.get(), Request("/a") + Request("/a", true));
  const std::string rest = ReadToEnd(kept.get());
  size_t answers = 0;
  for (size_t at = rest.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = rest.find("HTTP/1.1 200 OK", at + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 2u) << rest;
  const auto requests = server.Requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests.front().connectionId, requests.back().connectionId);
  EXPECT_EQ(ThreadCount(), threads);

  Send(idle.front().get(), Request("/a", true));
  EXPECT_NE(ReadToEnd(idle.front().get()).find("alpha"), std::string::npos);
}

// A client that stalls in the middle of its request loses the connection
// after the time-out instead of holding the only worker for good.
TEST(ConnectionPoolTest, AStalledRequestIsCutAndOthersAreServed) {
  TestHttpServer server(nullptr, {1, milliseconds(300)});
  server.SetRoute("/a", HttpResponse::Text(200, "alpha"));
  velna::ScopedFd stalled = Connect(server.port());
  Send(stalled.get(), "GET /a HTTP/1.1\r\nHo");
  ASSERT_TRUE(WaitUntil([&] { return server.ConnectionCount() == 1; }));
  velna::ScopedFd other = Connect(server.port());
  Send(other.get(), Request("/a", true));
  EXPECT_NE(ReadToEnd(other.get()).find("alpha"), std::string::npos);
  // Ended by the server, well before this side's own read time-out.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadToEnd(stalled.get()).find("alpha"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(server.RequestCount("/a"), 1);
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// TLS connections keep their session across the idle time between
// requests.
TEST(ConnectionPoolTest, TlsConnectionsStayAliveBetweenRequests) {
  TempDir folder;
  TestCertificateAuthority ca;
  const std::string caFile = ca.WriteCertificate(folder.Path("ca.pem"));
  TestHttpServer server(MakeTlsStreamFactory(ca.ValidServer()),
                        {kWorkers, std::chrono::seconds(30)});
  server.SetRoute("/a", HttpResponse::Text(200, "alpha"));
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, server.Url("/a").c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 200);
  }
  curl_easy_cleanup(curl);
  EXPECT_EQ(server.RequestCount("/a"), 3);
  EXPECT_EQ(server.ConnectionCount(), 1);
}

// Stopping ends connections in the middle of an answer and idle ones at
// once.
TEST(ConnectionPoolTest, StopEndsBusyAndIdleConnections) {
  auto server = std::make_unique<TestHttpServer>(
      nullptr, ConnectionThreads{kWorkers, std::chrono::seconds(60)});
  HttpResponse never;
  never.faults.neverAnswer = true;
  server->SetRoute("/never", never);
  HttpResponse late = HttpResponse::Text(200, "late");
  late.faults.delay = std::chrono::minutes(10);
  server->SetRoute("/late", late);
  velna::ScopedFd idle = Connect(server->port());
  velna::ScopedFd waiting = Connect(server->port());
  Send(waiting.get(), Request("/never"));
  velna::ScopedFd delayed = Connect(server->port());
  Send(delayed.get(), Request("/late"));
  ASSERT_TRUE(server->WaitForRequests(2));
  const auto start = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  for (int fd : {idle.get(), waiting.get(), delayed.get()}) EXPECT_EQ(ReadToEnd(fd), "");
}

}  // namespace
}  // namespace velna::testing
