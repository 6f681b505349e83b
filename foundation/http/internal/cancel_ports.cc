/*
 * Maps each open port's GUID to its owner's cancel mark under one mutex, so a caller that knows
 * only the GUID can cancel from another thread.
 */
#include "foundation/http/internal/cancel_ports.h"

#include <map>
#include <mutex>

namespace VORERaruz::internal {
namespace {

std::mutex gMutex;

std::map<std::string, std::atomic<bool>*>& Ports() {
  static std::map<std::string, std::atomic<bool>*> ports;
  return ports;
}

}  // namespace

CancelPort::CancelPort(const std::string& guid, std::atomic<bool>& mark) : guid_(guid) {
  if (guid_.empty()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  Ports()[guid_] = &mark;
}

CancelPort::~CancelPort() {
  if (guid_.empty()) return;
  std::lock_guard<std::mutex> lock(gMutex);
  // Does nothing if Send already removed the entry.
  Ports().erase(guid_);
}

bool CancelPort::Send(const std::string& guid, int messageId) {
  // Held through the store: the destructor needs this lock too, so the port cannot close between
  // lookup and store.
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = Ports().find(guid);
  if (it == Ports().end()) return false;
  if (messageId == 1) {
    it->second->store(true);
    // The port is invalidated by the cancel: later messages find nothing.
    Ports().erase(it);
  }
  return true;
}

}  // namespace VORERaruz::internal
