#include "workflows/gateway/message_gateway.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"

namespace {

constexpr const char* kComponent = "MessageGateway";

std::string NewPipeName() {
  std::string name;
  if (!StringUtils::GUIDString(name)) name.clear();
  return name;
}

CommunicationBridge::CommBridgeSettings Keyed(
    CommunicationBridge::CommBridgeSettings settings) {
  settings.requireChannelKey = true;
  return settings;
}

}  // namespace

MessageGateway::MessageGateway() : MessageGateway(CommunicationBridge::CommBridgeSettings{}) {}

MessageGateway::MessageGateway(const CommunicationBridge::CommBridgeSettings& settings)
    : pipeName_(NewPipeName()), channel_(Keyed(settings)) {}

bool MessageGateway::prepareChannel() {
  int result = channel_.prepareChannel(pipeName_);
  if (result != 0) {
    VORERaruz::UtilLog(50, kComponent, "Preparing the channel failed with %d", result);
    return false;
  }
  return true;
}

MessageGateway::~MessageGateway() = default;

bool MessageGateway::setCallback(const std::string& pipeName, RouterCallback callback) {
  if (!pipeName.empty()) pipeName_ = pipeName;
  callback_.store(callback);
  return true;
}

bool MessageGateway::init(bool serverSide) {
  serverSide_.store(serverSide);
  // The channel's listener may read the peer's first packets before
  // initCommBridge has returned (the peer writes as soon as its end is
  // open): the gateway is ready for them before the listener starts.
  channelLost_.store(false);
  peerEnding_.store(false);
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerGone_ = false;
  }
  {
    // Packets of an earlier channel are not this one's.
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    heldPackets_ = 0;
    active_.store(true);
  }
  int result = channel_.initCommBridge(serverSide ? CommunicationBridge::kPipeContextUser
                                                  : CommunicationBridge::kPipeContextElevated,
                                       pipeName_, true, peerTimeoutMillis_,
                                       &MessageGateway::ReadPacketTrampoline, this);
  if (result != 0) {
    active_.store(false);
    notePeerGone();
    VORERaruz::UtilLog(50, kComponent, "Error initializing IPC");
    return false;
  }
  if (channelOpenedHook_) channelOpenedHook_();
  return true;
}

void MessageGateway::setActive(bool active) {
  size_t held = 0;
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    active_.store(active);
    if (!active) return;
    held = std::exchange(heldPackets_, 0);
  }
  // What arrived while inactive is delivered now, oldest first.
  while (held-- > 0) deliverPacket();
}

void MessageGateway::close() {
  active_.store(false);
  (void)channel_.closeBridge();
  notePeerGone();
}

void MessageGateway::notePeerGone() {
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    peerGone_ = true;
  }
  peerGoneChanged_.notify_all();
}

bool MessageGateway::waitForPeerEnd(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(peerMutex_);
  const auto start = std::chrono::steady_clock::now();
  while (!peerGone_) {
    // The bound counts from the later of the call and the peer's last packet.
    const auto until = std::max(start, lastPeerPacket_) + bound;
    if (std::chrono::steady_clock::now() >= until) return false;
    (void)peerGoneChanged_.wait_until(lock, until);
  }
  return true;
}

void MessageGateway::notePeerPacket() {
  {
    std::lock_guard<std::mutex> lock(peerMutex_);
    lastPeerPacket_ = std::chrono::steady_clock::now();
  }
  if (peerActivityHook_) peerActivityHook_();
}

std::string MessageGateway::BuildEnvelope(const std::string& name, const std::string& data) {
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  std::string text;
  // Both children hold text: the data's markup is escaped, never parsed.
  if (!parser.initWithXMLString("<BootStrapMsg/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("MsgName", name, root) ||
      !parser.addChildToNode("MsgData", data, root) || !parser.getXMLString(text)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to build the message envelope for %s",
                       name.c_str());
    return "";
  }
  return text;
}

void MessageGateway::postMessage(int channel, const std::string& name,
                                 const std::string& data) {
  RouterCallback callback = callback_.load();
  if (callback == nullptr) return;
  callback(channel, BuildEnvelope(name, data));
}

int MessageGateway::writePacket(const std::string& envelope) {
  // Once the run has quit (or before its channel is open) nothing more goes
  // to the other process.
  if (!active_.load()) return -4;
  CommunicationBridge::CBPacket packet;
  packet.packetType = CommunicationBridge::kPacketTypeMessage;
  packet.packetTag = CommunicationBridge::kPacketTagDefault;
  packet.dataLength = static_cast<uint32_t>(envelope.size() + 1);
  packet.data = envelope;
  return channel_.CBWritePacket(packet);
}

bool MessageGateway::IsChannelErrorText(const std::string& text) {
  return text == "Terminate channel" || text == "Pipe is closed on other end or is invalid" ||
         text == "Error in reading data from the pipe" ||
         text == "Error in sending the data to the pipe";
}

void MessageGateway::reportDeadChannel(int result) {
  // After our own "quit" the other process ends, and its channel with it:
  // that end is no failure, however soon it comes (before this side has
  // made its gateway inactive, or while it still sends).
  if (peerEnding_.load()) {
    VORERaruz::UtilLog(30, kComponent,
                       "readPacket: the other process has closed the channel after the quit "
                       "(code %d)",
                       result);
  } else {
    VORERaruz::UtilLog(50, kComponent, "readPacket: Failed to ReadPacket. Error code: %d",
                       result);
  }
  channelLost_.store(true);
  notePeerGone();
  if (serverSide_.load()) {
    // After our own "quit" the other process ends, and its channel with it.
    if (peerEnding_.load()) return;
    postMessage(kChannelView, "genericError", "");
  } else {
    postMessage(kChannelWorkflow, "quit", "");
  }
}

void MessageGateway::readPacket() {
  notePeerPacket();
  {
    std::lock_guard<std::mutex> lock(deliveryMutex_);
    if (!active_.load()) {
      VORERaruz::UtilLog(10, kComponent, "Ignoring IPC message as currently not active");
      // It stays queued until the gateway is active again.
      ++heldPackets_;
      // The listener calls once more when the channel closes.
      if (!channel_.isOpen()) notePeerGone();
      return;
    }
  }
  deliverPacket();
}

void MessageGateway::deliverPacket() {
  // One packet at a time, in the order they arrived.
  std::lock_guard<std::recursive_mutex> order(orderMutex_);
  CommunicationBridge::CBPacket packet;
  int result = channel_.CBReadPacket(packet);
  // This runs on the channel's listener thread: nothing may escape from here,
  // or the whole process would end.
  try {
    if (result < 0 || packet.packetType == CommunicationBridge::kPacketTypeError ||
        IsChannelErrorText(packet.data)) {
      reportDeadChannel(result);
      return;
    }
    if (result != 0) return;
    RouterCallback callback = callback_.load();
    if (callback != nullptr) callback(kChannelWorkflow, packet.data);
  } catch (const std::exception& error) {
    VORERaruz::UtilLog(50, kComponent, "readPacket: message from the other process failed: %s",
                       error.what());
    if (serverSide_.load()) {
      try {
        postMessage(kChannelView, "genericError", "");
      } catch (const std::exception&) {
        VORERaruz::UtilLog(50, kComponent, "readPacket: the error could not be delivered");
      }
    }
  }
}

void MessageGateway::ReadPacketTrampoline(void* gateway) {
  static_cast<MessageGateway*>(gateway)->readPacket();
}

bool MessageGateway::launchSelf() {
  std::string path;
  if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kApplicationBundle, path) ||
      !VORERaruz::FileUtils::AppendPath(path, "Contents") ||
      !VORERaruz::FileUtils::AppendPath(path, "MacOS") ||
      !VORERaruz::FileUtils::AppendPath(path, "Install")) {
    VORERaruz::UtilLog(50, kComponent, "Failed to launch self from path %s", path.c_str());
    return false;
  }
  if (!prepareChannel()) return false;
  unsigned long ignoredOut = 0;
  unsigned long exitCode = 0;
  const int ignoredIn = 0;
  if (!VORERaruz::ProcessUtils::LaunchProcess(path, {"--pipename=" + pipeName_}, ignoredOut,
                                              false, exitCode, false, ignoredIn)) {
    VORERaruz::UtilLog(50, kComponent, "Failed to launch self from path %s", path.c_str());
    return false;
  }
  return true;
}
