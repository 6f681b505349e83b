#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/base/scoped_fd.h"
#include "testing/http/server_stream.h"

namespace velna::testing {

// Turns an accepted socket into the stream a connection is served over (for
// example a TLS stream, see tls_server_stream.h). Returns null when the
// connection cannot be set up (a failed TLS handshake); the socket is then
// closed. Runs on the connection's thread.
using StreamFactory = std::function<std::unique_ptr<ServerStream>(int fd)>;

// How a server's connections get threads.
struct ConnectionThreads {
  // 0: one thread per connection, for as long as it is open (the tests'
  // servers: a stalled answer never holds up another connection). Otherwise
  // this many worker threads serve all connections, however many are open
  // (ConnectionPool): a connection holds one only while a request of it is
  // read and answered.
  size_t workers = 0;
  // With workers: how long one read or write may block before the
  // connection is closed.
  std::chrono::milliseconds ioTimeout{60'000};
};

class ConnectionPool;

// The common machinery of the loopback test servers: a listening socket on
// 127.0.0.1 with a port chosen by the kernel, threads that serve the
// accepted connections (ConnectionThreads), and a Stop() that wakes and
// joins every thread.
//
// A derived class serves one connection in ServeConnection(), which runs on
// that connection's own thread; to be served by a pool of workers it serves
// one request at a time in ServeRequest() instead. The derived class must
// call Stop() in its destructor, before its own members go away.
class LoopbackServer {
 public:
  virtual ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The port on 127.0.0.1.
  uint16_t port() const { return port_; }

  // Connections accepted so far.
  int ConnectionCount() const { return connectionCount_.load(); }

  // Connections open now: those the server serves or keeps alive (it closes
  // one when its client has gone, or when an answer or Stop() ends it), and
  // those still waiting in the listening socket's queue to be taken.
  int OpenConnectionCount() const;

  // Waits until no connection is open: every request a client sent before
  // it closed its connections is logged by then. False after `timeout`.
  bool WaitUntilNoOpenConnection(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  // Stops accepting, shuts every open connection down (blocked reads and
  // writes return), ends every sleep of SleepFor() and joins all threads.
  // Idempotent; blocks until the connection threads have returned.
  void Stop();

 protected:
  // Binds and listens at once; accepting starts with Start().
  explicit LoopbackServer(StreamFactory streamFactory = nullptr);

  // Starts accepting. Call at the end of the derived constructor.
  void Start(ConnectionThreads threads = {});

  // Serves one connection until it should be closed. `connectionId` counts
  // connections from 1 in accept order.
  virtual void ServeConnection(ServerStream& stream, int connectionId) = 0;

  // Serves the next request of a connection, for a pool of workers:
  // `carry` keeps the bytes read past a request between calls. True when the
  // connection stays open. The default serves the whole connection and
  // closes it.
  virtual bool ServeRequest(ServerStream& stream, int connectionId, std::string& carry);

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

  mutable std::mutex mutex_;  // guards connections_ and the sleep condition
  std::condition_variable wake_;
  std::map<int, Connection> connections_;
  std::unique_ptr<ConnectionPool> pool_;  // with workers: serves every connection
};

}  // namespace velna::testing
