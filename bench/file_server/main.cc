// bench_file_server: serves one file over HTTP/1.1 on 127.0.0.1 for the
// download benchmarks (bench/download_bench).
//
//   bench_file_server --file PATH [--port N] [--rate BYTES_PER_SECOND] [--log PATH]
//
// Every GET or HEAD, whatever its path, is answered with the file: 200 with
// the whole body, or 206 for a single "Range: bytes=a-b" ("a-" and "-n" too),
// 416 for a range outside the file. The answer carries Content-Length,
// Accept-Ranges and an ETag made of the file's size and modification time.
// Connections are kept alive unless the client asks for "Connection: close".
//
// --rate limits each connection to that many body bytes per second (paced in
// 10 ms steps); without it the body goes out with sendfile as fast as the
// client takes it. --port 0 (the default) takes a free port. The port is
// printed on the first line of standard output ("port N").
//
// --log appends one line per answer, written when the answer ended or broke:
//   <connection> <method> <path> <status> <first byte> <bytes sent> <bytes asked>
//   <request read, ms> <answer ended, ms>
// (milliseconds on the monotonic clock since the server started), so a
// benchmark can tell exactly which bytes a client fetched, and when.
//
// One thread per connection; the server runs until it is killed.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/base/scoped_fd.h"

namespace {

constexpr size_t kMaxHeadBytes = 16 * 1024;
constexpr int64_t kPaceStepNanos = 10 * 1000 * 1000;

struct Config {
  std::string file;
  uint16_t port = 0;
  int64_t bytesPerSecond = 0;
  std::string logPath;
};

struct Served {
  std::string path;
  uint64_t size = 0;
  std::string etag;
};

int64_t NowNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class RequestLog {
 public:
  bool Open(const std::string& path) {
    if (path.empty()) return true;
    file_ = std::fopen(path.c_str(), "a");
    return file_ != nullptr;
  }
  ~RequestLog() {
    if (file_) std::fclose(file_);
  }
  void Write(uint64_t connection, const std::string& method, const std::string& path, int status,
             uint64_t first, uint64_t sent, uint64_t asked, int64_t readNanos) {
    if (!file_) return;
    const int64_t endNanos = NowNanos();
    std::lock_guard<std::mutex> lock(mutex_);
    std::fprintf(file_, "%llu %s %s %d %llu %llu %llu %.3f %.3f\n",
                 static_cast<unsigned long long>(connection), method.c_str(), path.c_str(),
                 status, static_cast<unsigned long long>(first),
                 static_cast<unsigned long long>(sent), static_cast<unsigned long long>(asked),
                 static_cast<double>(readNanos - started_) / 1e6,
                 static_cast<double>(endNanos - started_) / 1e6);
    std::fflush(file_);
  }

 private:
  std::mutex mutex_;
  FILE* file_ = nullptr;
  const int64_t started_ = NowNanos();
};

void SleepUntil(int64_t nanos) {
  const timespec until{static_cast<time_t>(nanos / 1000000000),
                       static_cast<long>(nanos % 1000000000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

bool SendAll(int fd, const std::string& data, int flags) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL | flags);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ParseNumber(const std::string& text, uint64_t& out) {
  if (text.empty() || text.size() > 19) return false;
  out = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string Trim(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// The value of one header field of `head` ("" when absent).
std::string HeaderValue(const std::string& head, const char* name) {
  const size_t nameLength = std::strlen(name);
  size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const size_t start = line + 2;
    const size_t end = head.find("\r\n", start);
    const std::string field = head.substr(start, end - start);
    if (field.size() > nameLength && field[nameLength] == ':' &&
        strncasecmp(field.c_str(), name, nameLength) == 0) {
      return Trim(field.substr(nameLength + 1));
    }
    line = end;
  }
  return "";
}

enum class RangeKind { kNone, kSatisfiable, kUnsatisfiable };

// A single byte range of "bytes=a-b", "a-" or "-n"; lists and anything
// unreadable are served whole, as a server that ignores them would.
RangeKind ParseRange(const std::string& value, uint64_t size, uint64_t& first, uint64_t& last) {
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) {
    return RangeKind::kNone;
  }
  const std::string bounds = Trim(value.substr(6));
  const size_t dash = bounds.find('-');
  if (dash == std::string::npos) return RangeKind::kNone;
  const std::string a = bounds.substr(0, dash);
  const std::string b = bounds.substr(dash + 1);
  uint64_t x = 0;
  uint64_t y = 0;
  if (a.empty()) {
    if (!ParseNumber(b, y)) return RangeKind::kNone;
    if (y == 0 || size == 0) return RangeKind::kUnsatisfiable;
    first = y >= size ? 0 : size - y;
    last = size - 1;
    return RangeKind::kSatisfiable;
  }
  if (!ParseNumber(a, x)) return RangeKind::kNone;
  if (b.empty()) {
    y = size == 0 ? 0 : size - 1;
  } else if (!ParseNumber(b, y) || y < x) {
    return RangeKind::kNone;
  }
  if (x >= size) return RangeKind::kUnsatisfiable;
  first = x;
  last = std::min(y, size - 1);
  return RangeKind::kSatisfiable;
}

// Sends `length` bytes of the file from `offset`; returns the bytes sent.
uint64_t SendBody(int socketFd, int fileFd, uint64_t offset, uint64_t length,
                  int64_t bytesPerSecond) {
  uint64_t sent = 0;
  const int64_t started = NowNanos();
  const uint64_t step =
      bytesPerSecond > 0
          ? std::max<uint64_t>(1, static_cast<uint64_t>(bytesPerSecond) * kPaceStepNanos /
                                      1000000000)
          : uint64_t{1} << 30;
  while (sent < length) {
    if (bytesPerSecond > 0) {
      // The next slice leaves when the bytes already sent have taken their
      // time at the given rate.
      const int64_t due =
          started + static_cast<int64_t>(static_cast<long double>(sent) * 1e9L /
                                         static_cast<long double>(bytesPerSecond));
      if (due > NowNanos()) SleepUntil(due);
    }
    off_t position = static_cast<off_t>(offset + sent);
    const size_t slice = static_cast<size_t>(std::min(step, length - sent));
    const ssize_t n = ::sendfile(socketFd, fileFd, &position, slice);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<uint64_t>(n);
  }
  return sent;
}

void ServeConnection(velna::ScopedFd socket, uint64_t id, const Config& config,
                     const Served& served, RequestLog& log) {
  velna::ScopedFd file(::open(served.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return;
  const int fd = socket.get();
  std::string pending;
  char buffer[4096];
  for (;;) {
    size_t end = pending.find("\r\n\r\n");
    while (end == std::string::npos) {
      if (pending.size() > kMaxHeadBytes) return;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      pending.append(buffer, static_cast<size_t>(n));
      end = pending.find("\r\n\r\n");
    }
    const int64_t readNanos = NowNanos();
    const std::string head = pending.substr(0, end + 2);
    pending.erase(0, end + 4);

    const size_t firstSpace = head.find(' ');
    const size_t secondSpace = head.find(' ', firstSpace + 1);
    if (firstSpace == std::string::npos || secondSpace == std::string::npos) return;
    const std::string method = head.substr(0, firstSpace);
    const std::string target = head.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    const std::string version = head.substr(secondSpace + 1, head.find("\r\n") - secondSpace - 1);
    const bool close = strcasecmp(HeaderValue(head, "Connection").c_str(), "close") == 0 ||
                       version != "HTTP/1.1";
    if (method != "GET" && method != "HEAD") {
      (void)SendAll(fd,
                    "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    0);
      log.Write(id, method, target, 405, 0, 0, 0, readNanos);
      return;
    }

    uint64_t first = 0;
    uint64_t last = served.size == 0 ? 0 : served.size - 1;
    int status = 200;
    const RangeKind range = ParseRange(HeaderValue(head, "Range"), served.size, first, last);
    if (range == RangeKind::kSatisfiable) status = 206;
    if (range == RangeKind::kUnsatisfiable) status = 416;
    const uint64_t length = status == 416 || served.size == 0 ? 0 : last - first + 1;

    std::string answer = "HTTP/1.1 ";
    answer += status == 200 ? "200 OK" : status == 206 ? "206 Partial Content"
                                                       : "416 Range Not Satisfiable";
    answer += "\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\nETag: ";
    answer += served.etag;
    answer += "\r\nContent-Length: " + std::to_string(length) + "\r\n";
    if (status == 206) {
      answer += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
                "/" + std::to_string(served.size) + "\r\n";
    } else if (status == 416) {
      answer += "Content-Range: bytes */" + std::to_string(served.size) + "\r\n";
    }
    answer += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    const bool body = method == "GET" && length > 0;
    if (!SendAll(fd, answer, body ? MSG_MORE : 0)) {
      log.Write(id, method, target, status, first, 0, body ? length : 0, readNanos);
      return;
    }
    uint64_t sent = 0;
    if (body) sent = SendBody(fd, file.get(), first, length, config.bytesPerSecond);
    log.Write(id, method, target, status, first, sent, body ? length : 0, readNanos);
    if (sent != (body ? length : 0) || close) return;
  }
}

bool ParseArguments(int argc, char** argv, Config& config) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    uint64_t number = 0;
    if (arg == "--file") {
      config.file = value;
    } else if (arg == "--log") {
      config.logPath = value;
    } else if (arg == "--port" && ParseNumber(value, number) && number <= 65535) {
      config.port = static_cast<uint16_t>(number);
    } else if (arg == "--rate" && ParseNumber(value, number)) {
      config.bytesPerSecond = static_cast<int64_t>(number);
    } else {
      return false;
    }
  }
  return !config.file.empty();
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  if (!ParseArguments(argc, argv, config)) {
    std::fprintf(stderr,
                 "usage: bench_file_server --file PATH [--port N] [--rate BYTES_PER_SECOND] "
                 "[--log PATH]\n");
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  struct stat info {};
  if (::stat(config.file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    std::fprintf(stderr, "bench_file_server: cannot serve %s\n", config.file.c_str());
    return 1;
  }
  Served served;
  served.path = config.file;
  served.size = static_cast<uint64_t>(info.st_size);
  served.etag = "\"" + std::to_string(info.st_size) + "-" + std::to_string(info.st_mtim.tv_sec) +
                "." + std::to_string(info.st_mtim.tv_nsec) + "\"";
  RequestLog log;
  if (!log.Open(config.logPath)) {
    std::fprintf(stderr, "bench_file_server: cannot open %s\n", config.logPath.c_str());
    return 1;
  }

  velna::ScopedFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(config.port);
  socklen_t addressLength = sizeof address;
  if (!listener || ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) {
    std::fprintf(stderr, "bench_file_server: cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("port %u\n", ntohs(address.sin_port));
  std::fflush(stdout);

  std::atomic<uint64_t> connections{0};
  for (;;) {
    velna::ScopedFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      std::fprintf(stderr, "bench_file_server: accept: %s\n", std::strerror(errno));
      return 1;
    }
    (void)::setsockopt(client.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const uint64_t id = ++connections;
    // The threads live as long as their connection; the process ends by a
    // signal, which ends them all.
    std::thread(ServeConnection, std::move(client), id, std::cref(config), std::cref(served),
                std::ref(log))
        .detach();
  }
}
