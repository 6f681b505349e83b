#include "testing/http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/http/connection_pool.h"

namespace velna::testing {

LoopbackServer::LoopbackServer(StreamFactory streamFactory)
    : streamFactory_(std::move(streamFactory)) {
  listenFd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listenFd_) {
    perror("LoopbackServer: socket");
    abort();
  }
  int one = 1;
  setsockopt(listenFd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd_.get(), 128) != 0 ||
      getsockname(listenFd_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    perror("LoopbackServer: bind/listen");
    abort();
  }
  port_ = ntohs(address.sin_port);
}

LoopbackServer::~LoopbackServer() { Stop(); }

void LoopbackServer::Start(ConnectionThreads threads) {
  if (threads.workers == 0) {
    fcntl(listenFd_.get(), F_SETFL, fcntl(listenFd_.get(), F_GETFL) | O_NONBLOCK);
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return;
  }
  ConnectionPool::Handlers handlers;
  handlers.makeStream = [this](int fd) {
    return streamFactory_ ? streamFactory_(fd) : MakePlainStream(fd);
  };
  handlers.serve = [this](ServerStream& stream, int id, std::string& carry) {
    return ServeRequest(stream, id, carry);
  };
  handlers.nextId = [this] { return ++connectionCount_; };
  pool_ = std::make_unique<ConnectionPool>(listenFd_.get(), threads.workers, threads.ioTimeout,
                                           std::move(handlers));
}

bool LoopbackServer::ServeRequest(ServerStream& stream, int connectionId, std::string&) {
  ServeConnection(stream, connectionId);
  return false;
}

void LoopbackServer::Stop() {
  if (stopping_.exchange(true)) {
    if (acceptThread_.joinable()) acceptThread_.join();
    if (pool_) pool_->Stop();
    return;
  }
  if (pool_) {
    {
      // Ends every SleepFor() of a worker first.
      std::lock_guard<std::mutex> lock(mutex_);
      wake_.notify_all();
    }
    pool_->Stop();
    return;
  }
  // shutdown() wakes the accept() and every blocked recv()/send() on Linux.
  shutdown(listenFd_.get(), SHUT_RDWR);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, connection] : connections_) {
      if (connection.fd) shutdown(connection.fd.get(), SHUT_RDWR);
      threads.push_back(std::move(connection.thread));
    }
    wake_.notify_all();
  }
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.clear();
}

int LoopbackServer::OpenConnectionCount() const {
  // A listening socket's TCP_INFO gives the length of its accept queue.
  tcp_info queue{};
  socklen_t length = sizeof queue;
  int open = getsockopt(listenFd_.get(), IPPROTO_TCP, TCP_INFO, &queue, &length) == 0
                 ? static_cast<int>(queue.tcpi_unacked)
                 : 0;
  if (pool_) return open + static_cast<int>(pool_->OpenConnections());
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [id, connection] : connections_) {
    if (!connection.finished) ++open;
  }
  return open;
}

bool LoopbackServer::WaitUntilNoOpenConnection(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (OpenConnectionCount() > 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool LoopbackServer::SleepFor(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(mutex_);
  return !wake_.wait_for(lock, duration, [this] { return stopping_.load(); });
}

void LoopbackServer::ReapFinishedLocked(std::vector<std::thread>& toJoin) {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second.finished) {
      toJoin.push_back(std::move(it->second.thread));
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackServer::AcceptLoop() {
  while (!stopping_.load()) {
    // The listening socket does not block (Start()): a connection is taken
    // only once it is there, under the lock that adds it to connections_,
    // so that it is always either in the queue or among connections_
    // (OpenConnectionCount()). Stop()'s shutdown() wakes the poll.
    pollfd listening{listenFd_.get(), POLLIN, 0};
    if (poll(&listening, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<std::thread> finished;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_.load()) return;
      int fd = accept4(listenFd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        return;  // the listening socket was shut down
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int id = ++connectionCount_;
      ReapFinishedLocked(finished);
      Connection& connection = connections_[id];
      connection.fd.reset(fd);
      connection.thread = std::thread([this, id] { RunConnection(id); });
    }
    for (auto& thread : finished) thread.join();
  }
}

void LoopbackServer::RunConnection(int id) {
  // A write to a client that went away must fail with EPIPE, not end the
  // test binary: TLS writes go through write(), which raises SIGPIPE. The
  // signal is thread-directed, so blocking it here is enough.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  int fd;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fd = connections_[id].fd.get();
  }
  {
    std::unique_ptr<ServerStream> stream =
        streamFactory_ ? streamFactory_(fd) : MakePlainStream(fd);
    if (stream) ServeConnection(*stream, id);
  }
  // Close at once (not at reaping) so that a client reading to the end of a
  // "Connection: close" answer sees the end now.
  std::lock_guard<std::mutex> lock(mutex_);
  Connection& connection = connections_[id];
  connection.fd.reset();
  connection.finished = true;
}

}  // namespace velna::testing
