/*
 * Gives the channel tests their random names, quick settings, the re-rooted /tmp and a Receiver
 * that turns the bridge's callback into a blocking read. The bridge calls OnPacket, which sets the
 * Receiver's event; Next reads first and sleeps on that event only when nothing is there.
 */
#include "foundation/ipc/comm_bridge_testutil.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <chrono>
#include <thread>

#include "foundation/system/sandbox_root.h"

namespace CommunicationBridge::testutil {

std::string TestPipeName() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

CommBridgeSettings FastSettings() {
  CommBridgeSettings settings;
  settings.openAttemptMillis = 20;
  return settings;
}

std::string PipeParent() { return VORERaruz::ReRootPath("/tmp"); }

// lstat also finds a link whose target is missing. The path is looked at once even with a wait of
// 0.
bool WaitForPath(const std::string& path, int millis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  struct stat info {};
  while (lstat(path.c_str(), &info) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

Receiver::Receiver(const CommBridgeSettings& settings)
    : bridge(settings), event_(VORERaruz::EventUtils::CreateEvnt()) {}

Receiver::~Receiver() {
  // The bridge is closed before the event is destroyed, since its callback sets that event.
  bridge.closeBridge();
  VORERaruz::EventUtils::DestroyEvent(event_);
}

void Receiver::OnPacket(void* self) {
  VORERaruz::EventUtils::SetEvnt(static_cast<Receiver*>(self)->event_);
}

int Receiver::Init(PipeContext context, const std::string& name, unsigned timeoutMs) {
  return bridge.initCommBridge(context, name, true, timeoutMs, &Receiver::OnPacket, this);
}

int Receiver::Next(CBPacket& out, int millis) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(millis);
  while (true) {
    int result = bridge.CBReadPacket(out);
    // 1 means no packet yet; any other result, failures included, goes straight back. After a wait
    // the loop reads once more before giving up, so a packet arriving at the last moment is still
    // returned.
    if (result != 1) return result;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 1;
    VORERaruz::EventUtils::WaitforEvent(event_, left);
  }
}

CBPacket Message(const std::string& text, int32_t tag) {
  CBPacket packet;
  packet.packetType = kPacketTypeMessage;
  packet.packetTag = tag;
  packet.data = text;
  return packet;
}

}  // namespace CommunicationBridge::testutil
