/*
 * Passes packets through a deque in arrival order; push, pop and clear hold the lock just for
 * their own deque step, and pop returns at once instead of waiting for a packet.
 */
#include "foundation/ipc/msg_queue.h"

#include "foundation/threading/native_critical_section.h"

namespace CommunicationBridge {
namespace {

VORERaruz::NativeCriticalSection& QueueLock() {
  // Built on the first call, which C++ guards against races between threads.
  static VORERaruz::NativeCriticalSection lock("edt.CB.messageQueue");
  return lock;
}

}  // namespace

bool MsgQueue::push(const CBPacket& packet) {
  VORERaruz::AutoAcquireCriticalSection guard(QueueLock());
  packets_.push_back(packet);
  return true;
}

bool MsgQueue::push(CBPacket&& packet) {
  VORERaruz::AutoAcquireCriticalSection guard(QueueLock());
  packets_.push_back(std::move(packet));
  return true;
}

bool MsgQueue::pop(CBPacket& out) {
  VORERaruz::AutoAcquireCriticalSection guard(QueueLock());
  // `out` keeps its old contents on this path.
  if (packets_.empty()) return false;
  out = std::move(packets_.front());
  packets_.pop_front();
  return true;
}

void MsgQueue::clearQueue() {
  VORERaruz::AutoAcquireCriticalSection guard(QueueLock());
  packets_.clear();
}

}  // namespace CommunicationBridge
