#pragma once

#include <string>

#include "foundation/ipc/comm_bridge_impl.h"
#include "foundation/threading/event_utils.h"

namespace CommunicationBridge::testutil {

// A fresh GUID-shaped pipe name.
std::string TestPipeName();

// Settings for tests: short pauses between open attempts.
CommBridgeSettings FastSettings();

// The folder that receives channel folders in tests: "/tmp" below the
// sandbox root.
std::string PipeParent();

// True once `path` exists (checked every few milliseconds, up to `millis`).
bool WaitForPath(const std::string& path, int millis = 10000);

// A bridge whose listener wakes an event for each packet, so that a test can
// wait for packets with a bound.
class Receiver {
 public:
  explicit Receiver(const CommBridgeSettings& settings = FastSettings());
  ~Receiver();

  int Init(PipeContext context, const std::string& name, unsigned timeoutMs = 20000);
  // Pops the next packet, waiting up to `millis` for one; the result of the
  // last CBReadPacket (0 popped, 1 none in time, -4 closed).
  int Next(CBPacket& out, int millis = 10000);

  CommBridgeImpl bridge;

 private:
  static void OnPacket(void* self);
  ZIZI_Event_t event_;
};

// Builds a message packet.
CBPacket Message(const std::string& text, int32_t tag = kPacketTagDefault);

}  // namespace CommunicationBridge::testutil
