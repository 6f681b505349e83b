// The privileged helper tool: one request on standard input, one answer on
// standard output (standins/helper_tool/helper_tool.h).
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "standins/helper_tool/helper_tool.h"

namespace {

constexpr size_t kMaxRequest = 1 << 16;
constexpr int kReadBoundMillis = 30000;

// The request: everything up to the end of input, at most kMaxRequest
// bytes, within the bound.
bool ReadRequest(std::string& request) {
  char buffer[4096];
  while (request.size() <= kMaxRequest) {
    struct pollfd entry = {0, POLLIN, 0};
    int ready = poll(&entry, 1, kReadBoundMillis);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = read(0, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    request.append(buffer, static_cast<size_t>(got));
  }
  return false;
}

// The requester reads the answer through standard output; once it has
// closed its end, nobody would learn of a start.
bool ClientListening() {
  struct pollfd entry = {1, 0, 0};
  if (poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0;
}

}  // namespace

int main() {
  std::string request;
  if (!ReadRequest(request)) request.clear();
  std::string answer = helper_tool::HandleRequest(request, &ClientListening);
  answer += "\n";
  size_t done = 0;
  while (done < answer.size()) {
    ssize_t put = write(1, answer.data() + done, answer.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return 1;
    done += static_cast<size_t>(put);
  }
  return 0;
}
