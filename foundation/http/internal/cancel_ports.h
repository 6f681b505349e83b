#pragma once

#include <atomic>
#include <string>

namespace VORERaruz::internal {

// The process-wide table of open cancel ports: one per running attempt of an
// HTTP connector, named by a GUID. A message with id 1 sent to a port sets
// that attempt's cancel mark, and no other. Thread-safe.
class CancelPort {
 public:
  // Opens the port `guid` for `mark`, which must outlive the port. An empty
  // GUID opens nothing (the attempt then runs without a port).
  CancelPort(const std::string& guid, std::atomic<bool>& mark);
  ~CancelPort();  // closes the port
  CancelPort(const CancelPort&) = delete;
  CancelPort& operator=(const CancelPort&) = delete;

  // Delivers a message to the port `guid`. Id 1 sets the mark and closes the
  // port; other ids are ignored. False when no such port is open.
  static bool Send(const std::string& guid, int messageId);

 private:
  std::string guid_;
};

}  // namespace VORERaruz::internal
