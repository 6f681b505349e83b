#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/base/scoped_fd.h"
#include "testing/http/server_stream.h"

namespace velna::testing {

// Turns an accepted socket into the stream a connection is served over (for
// example a TLS stream, see tls_server_stream.h). Returns null when the
// connection cannot be set up (a failed TLS handshake); the socket is then
// closed. Runs on the connection's thread.
using StreamFactory = std::function<std::unique_ptr<ServerStream>(int fd)>;

// The common machinery of the loopback test servers: a listening socket on
// 127.0.0.1 with a port chosen by the kernel, one thread per accepted
// connection, and a Stop() that wakes and joins every thread.
//
// A derived class serves one connection in ServeConnection(), which runs on
// that connection's own thread. The derived class must call Stop() in its
// destructor, before its own members go away.
class LoopbackServer {
 public:
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port on 127.0.0.1.
  uint16_t port() const { return port_; }

  // Connections accepted so far.
  int ConnectionCount() const { return connectionCount_.load(); }

  // Stops accepting, shuts every open connection down (blocked reads and
  // writes return), ends every sleep of SleepFor() and joins all threads.
  // Idempotent; blocks until the connection threads have returned.
  void Stop();

 protected:
  // Binds and listens at once; accepting starts with Start().
  explicit LoopbackServer(StreamFactory streamFactory = nullptr);

  // Starts the accept thread. Call at the end of the derived constructor.
  void Start();

  // Serves one connection until it should be closed. `connectionId` counts
  // connections from 1 in accept order.
  virtual void ServeConnection(ServerStream& stream, int connectionId) = 0;

  // Sleeps for `duration`, or until Stop(). False when the server is
  // stopping (the caller should give up on the connection).
  bool SleepFor(std::chrono::milliseconds duration);

  bool stopping() const { return stopping_.load(); }

 private:
  struct Connection {
    std::thread thread;
    velna::ScopedFd fd;
    bool finished = false;
  };

  void AcceptLoop();
  void RunConnection(int id);
  void ReapFinishedLocked(std::vector<std::thread>& toJoin);

  StreamFactory streamFactory_;
  velna::ScopedFd listenFd_;
  uint16_t port_ = 0;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connectionCount_{0};

  std::mutex mutex_;  // guards connections_ and the sleep condition
  std::condition_variable wake_;
  std::map<int, Connection> connections_;
};

}  // namespace velna::testing
