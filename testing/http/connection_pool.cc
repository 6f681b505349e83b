#include "testing/http/connection_pool.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace velna::testing {
namespace {

constexpr uint64_t kListenKey = UINT64_MAX;
constexpr uint64_t kWakeKey = UINT64_MAX - 1;
constexpr int kEventsPerWait = 64;
// How long accepting pauses when the process is out of file descriptors
// and no idle connection can be given up.
constexpr int kAcceptPauseMs = 100;
constexpr uint32_t kReadable = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
// File descriptors kept for the process's own use (the files it answers
// with, the records it writes) when connections fill its limit.
constexpr rlim_t kSpareDescriptors = 64;

// How many connections may be open at once under the process's limit of
// file descriptors now.
size_t MaxOpenConnections() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return SIZE_MAX;
  }
  const rlim_t room = limit.rlim_cur > 2 * kSpareDescriptors
                          ? limit.rlim_cur - kSpareDescriptors
                          : limit.rlim_cur / 2;
  return static_cast<size_t>(room);
}

// A write to a client that went away must fail with EPIPE, not end the
// process: TLS writes go through write(), which raises SIGPIPE. The signal
// is thread-directed, so blocking it on the threads that write is enough.
void BlockSigpipe() {
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

bool Watch(int epoll, int op, int fd, uint32_t events, uint64_t key) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = key;
  return epoll_ctl(epoll, op, fd, &event) == 0;
}

}  // namespace

ConnectionPool::ConnectionPool(int listenFd, size_t workers,
                               std::chrono::milliseconds ioTimeout, Handlers handlers)
    : listenFd_(listenFd), ioTimeout_(ioTimeout), handlers_(std::move(handlers)) {
  epoll_.reset(epoll_create1(EPOLL_CLOEXEC));
  wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  fcntl(listenFd_, F_SETFL, fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  if (!epoll_ || !wake_ ||
      !Watch(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), EPOLLIN, kWakeKey) ||
      !Watch(epoll_.get(), EPOLL_CTL_ADD, listenFd_, EPOLLIN, kListenKey)) {
    perror("ConnectionPool: epoll");
    abort();
  }
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  loop_ = std::thread([this] { Loop(); });
}

ConnectionPool::~ConnectionPool() { Stop(); }

void ConnectionPool::Stop() {
  if (stopping_.exchange(true)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [id, connection] : connections_) shutdown(connection->fd.get(), SHUT_RDWR);
    ready_.notify_all();
  }
  for (std::thread& worker : workers_) worker.join();
  // The event loop gives the connections up on its way out.
  const uint64_t one = 1;
  if (write(wake_.get(), &one, sizeof one) < 0) perror("ConnectionPool: wake");
  if (loop_.joinable()) loop_.join();
}

size_t ConnectionPool::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connections_.size();
}

void ConnectionPool::Loop() {
  BlockSigpipe();
  RunEvents();
  // Here, where SIGPIPE is blocked: a TLS stream says goodbye as it goes.
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  connections_.clear();
}

void ConnectionPool::RunEvents() {
  epoll_event events[kEventsPerWait];
  bool accepting = true;
  while (!stopping_.load()) {
    const int count =
        epoll_wait(epoll_.get(), events, kEventsPerWait, accepting ? -1 : kAcceptPauseMs);
    if (count < 0 && errno != EINTR) {
      perror("ConnectionPool: epoll_wait");
      return;
    }
    if (!accepting) {
      accepting = Watch(epoll_.get(), EPOLL_CTL_ADD, listenFd_, EPOLLIN, kListenKey);
    }
    for (int i = 0; i < count && !stopping_.load(); ++i) {
      const uint64_t key = events[i].data.u64;
      if (key == kWakeKey) {
        uint64_t value;
        (void)!read(wake_.get(), &value, sizeof value);
      } else if (key == kListenKey) {
        if (accepting && !AcceptPending()) {
          // Level-triggered: the pending connection would wake us at once.
          epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
          accepting = false;
        }
      } else {
        Queue(static_cast<int>(key));
      }
    }
  }
}

bool ConnectionPool::AcceptPending() {
  for (;;) {
    // Taken and added under one lock: a connection is either still in the
    // listening socket's queue or among connections_ (OpenConnections()).
    std::lock_guard<std::mutex> lock(mutex_);
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      AddLocked(fd);
      continue;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      if (CloseLongestIdleLocked()) continue;
      return false;
    }
    return true;  // none left (EAGAIN)
  }
}

void ConnectionPool::AddLocked(int fd) {
  auto connection = std::make_shared<Connection>();
  connection->fd.reset(fd);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ioTimeout_);
  timeval limit{};
  limit.tv_sec = seconds.count();
  limit.tv_usec = static_cast<suseconds_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(ioTimeout_ - seconds).count());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  connection->id = handlers_.nextId();
  connection->idleSince = std::chrono::steady_clock::now();
  if (connections_.size() >= MaxOpenConnections()) CloseLongestIdleLocked();
  if (Watch(epoll_.get(), EPOLL_CTL_ADD, fd, kReadable,
            static_cast<uint64_t>(connection->id))) {
    connections_[connection->id] = std::move(connection);
  }
}

bool ConnectionPool::CloseLongestIdleLocked() {
  auto oldest = connections_.end();
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second->idle &&
        (oldest == connections_.end() || it->second->idleSince < oldest->second->idleSince)) {
      oldest = it;
    }
  }
  if (oldest == connections_.end()) return false;
  epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, oldest->second->fd.get(), nullptr);
  connections_.erase(oldest);
  return true;
}

void ConnectionPool::Queue(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(id);
  if (it == connections_.end()) return;  // given up while its event waited
  it->second->idle = false;
  queue_.push_back(it->second);
  ready_.notify_one();
}

void ConnectionPool::Work() {
  BlockSigpipe();
  for (;;) {
    ConnectionRef connection;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ready_.wait(lock, [this] { return stopping_.load() || !queue_.empty(); });
      if (stopping_.load()) return;
      connection = std::move(queue_.front());
      queue_.pop_front();
    }
    Serve(connection);
  }
}

void ConnectionPool::Serve(const ConnectionRef& connection) {
  Connection& c = *connection;
  if (!c.stream) c.stream = handlers_.makeStream(c.fd.get());
  bool open = c.stream != nullptr;
  while (open) {
    open = handlers_.serve(*c.stream, c.id, c.carry);
    // The next request already (partly) at hand is served at once: the
    // epoll set would not see bytes that were read already.
    if (!open || stopping_.load() || (c.carry.empty() && !c.stream->HasBufferedInput())) break;
  }
  if (open && !stopping_.load()) {
    Park(connection);
  } else {
    Close(connection);
  }
}

void ConnectionPool::Park(const ConnectionRef& connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->idle = true;
  connection->idleSince = std::chrono::steady_clock::now();
  if (!Watch(epoll_.get(), EPOLL_CTL_MOD, connection->fd.get(), kReadable,
             static_cast<uint64_t>(connection->id))) {
    connections_.erase(connection->id);
  }
}

void ConnectionPool::Close(const ConnectionRef& connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, connection->fd.get(), nullptr);
    connections_.erase(connection->id);
  }
  // Outside the lock: a TLS stream says goodbye on the way out.
  connection->stream.reset();
  connection->fd.reset();
}

}  // namespace velna::testing
