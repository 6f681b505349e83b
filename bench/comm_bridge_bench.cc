// Round trip and throughput of the named-pipe channel between two processes.
//
//   comm_bridge_bench [round trips] [throughput packets]
//
// The process forks a peer that runs the elevated side and echoes small
// packets from its listener thread; the parent measures the round trip of 1 KiB messages, then
// sends 400 KiB packets that the peer only counts, and reports both.
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/ipc/comm_bridge_impl.h"
#include "foundation/threading/event_utils.h"

namespace {

using CommunicationBridge::CBPacket;
using Clock = std::chrono::steady_clock;

struct Side {
  CommBridgeImpl bridge;
  ZIZI_Event_t event = VORERaruz::EventUtils::CreateEvnt();
  static void OnPacket(void* self) {
    VORERaruz::EventUtils::SetEvnt(static_cast<Side*>(self)->event);
  }
  explicit Side(const CommunicationBridge::CommBridgeSettings& settings) : bridge(settings) {}
  ~Side() { VORERaruz::EventUtils::DestroyEvent(event); }
  // The next packet, waiting as long as needed (bounded by 30 s).
  bool Next(CBPacket& out) {
    for (int i = 0; i < 30000; ++i) {
      int result = bridge.CBReadPacket(out);
      if (result == 0) return true;
      if (result < 0) return false;
      VORERaruz::EventUtils::WaitforEvent(event, 1);
    }
    return false;
  }
};

CBPacket Message(std::string text) {
  CBPacket packet;
  packet.packetType = CommunicationBridge::kPacketTypeMessage;
  packet.data = std::move(text);
  return packet;
}

// The peer answers on its listener thread, as the message gateway does.
struct Peer {
  CommBridgeImpl bridge;
  long bulk = 0;
  ZIZI_Event_t quit = VORERaruz::EventUtils::CreateEvnt();
  explicit Peer(const CommunicationBridge::CommBridgeSettings& settings) : bridge(settings) {}
  ~Peer() { VORERaruz::EventUtils::DestroyEvent(quit); }
  static void OnPacket(void* self) { static_cast<Peer*>(self)->Answer(); }
  void Answer() {
    CBPacket packet;
    if (bridge.CBReadPacket(packet) != 0) return;
    if (packet.packetType != CommunicationBridge::kPacketTypeMessage || packet.data == "quit") {
      VORERaruz::EventUtils::SetEvnt(quit);
      return;
    }
    if (packet.data.size() > 100000) {
      ++bulk;
      return;
    }
    if (packet.data == "bulk?") packet.data = std::to_string(bulk);
    bridge.CBWritePacket(packet);
  }
};

int RunPeer(const std::string& name, const CommunicationBridge::CommBridgeSettings& settings) {
  Peer peer(settings);
  if (peer.bridge.initCommBridge(CommunicationBridge::kPipeContextElevated, name, true, 20000,
                                 &Peer::OnPacket, &peer) != 0) {
    return 1;
  }
  VORERaruz::EventUtils::WaitforEvent(peer.quit, 600000);
  peer.bridge.closeBridge();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int roundTrips = argc > 1 ? atoi(argv[1]) : 20000;
  int bulkPackets = argc > 2 ? atoi(argv[2]) : 5000;
  char folder[] = "/tmp/velna-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  CommunicationBridge::CommBridgeSettings settings;
  settings.pipeParent = folder;
  settings.openAttemptMillis = 10;
  std::string name = "0BE4A7C2-5D1E-4F00-9C1B-7A3E5D2C1B00";

  pid_t peer = fork();
  if (peer == 0) _exit(RunPeer(name, settings));

  int status = 0;
  {
    Side side(settings);
    if (side.bridge.initCommBridge(CommunicationBridge::kPipeContextUser, name, true, 20000,
                                   &Side::OnPacket, &side) != 0) {
      fprintf(stderr, "channel did not open\n");
      return 1;
    }
    CBPacket reply;
    CBPacket small = Message(std::string(1023, 'm'));  // 1 KiB with the NUL
    for (int i = 0; i < 1000; ++i) {                   // warm-up
      if (side.bridge.CBWritePacket(small) != 0 || !side.Next(reply)) return 1;
    }
    std::vector<double> micros;
    micros.reserve(roundTrips);
    for (int i = 0; i < roundTrips; ++i) {
      auto start = Clock::now();
      if (side.bridge.CBWritePacket(small) != 0 || !side.Next(reply)) return 1;
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    printf("round trip, 1 KiB: median %.1f us, p90 %.1f us, p99 %.1f us (%d trips)\n",
           micros[micros.size() / 2], micros[micros.size() * 9 / 10],
           micros[micros.size() * 99 / 100], roundTrips);

    CBPacket big = Message(std::string(400 * 1024 - 1, 'b'));
    auto start = Clock::now();
    for (int i = 0; i < bulkPackets; ++i) {
      if (side.bridge.CBWritePacket(big) != 0) return 1;
    }
    // The peer answers only after it has read every packet before this one.
    if (side.bridge.CBWritePacket(Message("bulk?")) != 0 || !side.Next(reply)) return 1;
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double bytes = static_cast<double>(bulkPackets) * 400 * 1024;
    printf("throughput, 400 KiB packets: %.2f GB/s (%s of %d packets in %.2f s)\n",
           bytes / seconds / 1e9, reply.data.c_str(), bulkPackets, seconds);
    side.bridge.CBWritePacket(Message("quit"));
    side.bridge.closeBridge();
  }
  waitpid(peer, &status, 0);
  rmdir(folder);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
