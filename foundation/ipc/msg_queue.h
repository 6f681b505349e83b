#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace CommunicationBridge {

// Packet types.
constexpr int32_t kPacketTypeError = 4;        // made locally by the bridge
constexpr int32_t kPacketTypeMessage = 10;     // one message of the gateway
constexpr int32_t kPacketTypeChannelKey = 11;  // the starter's key, first on a keyed channel
constexpr int32_t kPacketTypeNone = 0xFFFF;    // what an empty queue hands back
constexpr int32_t kPacketTagDefault = 0xFFFF;

// The largest `dataLength` on the wire: text bytes plus the terminating NUL.
constexpr uint32_t kMaxPacketDataLength = 409600;

// One packet of the channel. On the wire: packetType, packetTag and
// dataLength as 32-bit words in host byte order, then dataLength bytes (the
// text and a NUL).
struct CBPacket {
  int32_t packetType = kPacketTypeNone;
  int32_t packetTag = kPacketTagDefault;
  uint32_t dataLength = 0;  // data.size() + 1 once filled by the bridge
  std::string data;
};

// A first-in first-out queue of packets. Every operation of every queue runs
// under one process-wide lock, so a listener thread may push while the owner
// pops.
class MsgQueue {
 public:
  bool push(const CBPacket& packet);  // always true
  bool push(CBPacket&& packet);       // always true
  // Moves the oldest packet into `out`; false when the queue is empty.
  bool pop(CBPacket& out);
  void clearQueue();

 private:
  std::deque<CBPacket> packets_;
};

}  // namespace CommunicationBridge
