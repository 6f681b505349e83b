#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "testing/http/server_stream.h"

namespace velna::testing {

// Serves the connections of one listening socket with a fixed number of
// worker threads and one event-loop thread, however many connections are
// open. A connection holds a worker only while one of its requests is read
// and answered; before its first request and between requests (kept alive)
// it waits in the event loop's epoll set, without a thread.
//
// - A connection becomes a worker's when it has bytes to read (or was
//   closed); the worker makes its stream (a TLS handshake, say), serves its
//   requests as long as bytes of the next are already at hand, then hands it
//   back to the event loop, or closes it.
// - Reads and writes of a worker block at most `ioTimeout`: a client that
//   stalls in the middle of a request, or stops reading an answer, loses its
//   connection instead of holding a worker for good.
// - Connections may fill the process's limit of file descriptors but for a
//   reserve (the files a request is answered with): beyond it, the
//   connection that has waited idle the longest is closed to take the new
//   one (a server may close an idle kept-alive connection at any time). When
//   the process runs out of descriptors all the same, the same happens; with
//   no idle connection, accepting pauses briefly.
//
// Threads: Stop() from any thread but a worker's; the functions run on the
// workers.
class ConnectionPool {
 public:
  struct Handlers {
    // Turns an accepted socket into its stream; null closes it.
    std::function<std::unique_ptr<ServerStream>(int fd)> makeStream;
    // Serves the next request of a connection. `carry` holds the bytes read
    // past a request, kept with the connection between calls. True when the
    // connection stays open for the next request.
    std::function<bool(ServerStream& stream, int connectionId, std::string& carry)> serve;
    // The id of the next accepted connection.
    std::function<int()> nextId;
  };

  // Starts serving `listenFd` (made non-blocking), which the caller keeps
  // open and listening until Stop() has returned.
  ConnectionPool(int listenFd, size_t workers, std::chrono::milliseconds ioTimeout,
                 Handlers handlers);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Stops accepting, shuts every open connection down (blocked reads and
  // writes return) and joins all threads. The caller first wakes whatever a
  // worker may wait on of its own. Idempotent.
  void Stop();

  // Connections open now (taken from the listening socket's queue; those
  // still in it are not counted).
  size_t OpenConnections() const;

 private:
  struct Connection {
    int id = 0;
    velna::ScopedFd fd;
    std::unique_ptr<ServerStream> stream;
    std::string carry;
    bool idle = true;  // in the epoll set, not queued or served
    std::chrono::steady_clock::time_point idleSince;
  };
  using ConnectionRef = std::shared_ptr<Connection>;

  void Loop();
  void RunEvents();
  // Accepts every pending connection; false when out of descriptors with no
  // idle connection to give up.
  bool AcceptPending();
  void AddLocked(int fd);
  bool CloseLongestIdleLocked();
  void Queue(int id);
  void Work();
  void Serve(const ConnectionRef& connection);
  void Park(const ConnectionRef& connection);
  void Close(const ConnectionRef& connection);

  const int listenFd_;
  const std::chrono::milliseconds ioTimeout_;
  const Handlers handlers_;
  velna::ScopedFd epoll_;
  velna::ScopedFd wake_;  // an eventfd that ends the event loop's wait
  std::atomic<bool> stopping_{false};
  std::thread loop_;
  std::vector<std::thread> workers_;

  mutable std::mutex mutex_;  // guards everything below, and the epoll set
  std::condition_variable ready_;
  std::deque<ConnectionRef> queue_;
  std::map<int, ConnectionRef> connections_;
};

}  // namespace velna::testing
