#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "foundation/ipc/comm_bridge_impl.h"

// The post office of a process. Every message between the workflow, the
// view mediator and the other process travels as a BootStrapMsg envelope:
//   <BootStrapMsg><MsgName>name</MsgName><MsgData>data</MsgData></BootStrapMsg>
// postMessage hands (channel, envelope) to the router callback that the
// start-up installed; the router delivers channel 0 to the view, 1 to the own
// workflow and gives channel 2 back to writePacket, which sends it to the
// other process over the named-pipe channel. Packets from the other process
// are posted to the router as channel 1 on the channel's listener thread.
//
// Threads: postMessage runs on the caller's thread and calls the router
// synchronously; readPacket runs on the listener thread; writes are
// serialised inside the channel. init, close and the destructor belong to
// the owner (the start-up).
class MessageGateway {
 public:
  using RouterCallback = void (*)(int channel, const std::string& envelope);

  static constexpr int kChannelView = 0;
  static constexpr int kChannelWorkflow = 1;
  static constexpr int kChannelOtherProcess = 2;
  // How long init waits for the peer by default: one hour.
  static constexpr unsigned kPeerTimeoutMillis = 3600000;

  // A fresh GUID as pipe name; inactive; no callback. The settings go to the
  // channel (tests move its folder and timings); the helper's end always
  // requires the channel's key (CommBridgeSettings::requireChannelKey).
  MessageGateway();
  explicit MessageGateway(const CommunicationBridge::CommBridgeSettings& settings);
  // Destroys the channel (which stops a listener still running). The owner
  // calls close() first.
  ~MessageGateway();
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  // A non-empty `pipeName` replaces the generated one; the callback is kept
  // for every later post and packet. Always true.
  bool setCallback(const std::string& pipeName, RouterCallback callback);

  // The user's side, before it starts the helper copy: prepares the channel
  // and its key (CommBridgeImpl::prepareChannel), which the helper takes
  // when it opens its end and which only this process then can present.
  // False (logged) when the channel cannot be prepared.
  [[nodiscard]] bool prepareChannel();

  // Opens this process's end of the channel: the user's side (`serverSide`)
  // reads "<name>_IN" and writes "<name>_OUT", the helper the reverse. Waits
  // for the peer up to the peer time-out. True and active on success; false
  // with "Error initializing IPC" logged otherwise.
  [[nodiscard]] bool init(bool serverSide);
  // Inactive, then the channel is closed (its listener joined). Never call
  // from the listener thread.
  void close();
  // Sets the active flag alone; packets arriving while inactive stay queued
  // and are delivered (in order, on this thread) when it is set again, and
  // nothing is written to the other process meanwhile.
  void setActive(bool active);
  bool isActive() const { return active_.load(); }
  bool isServerSide() const { return serverSide_.load(); }
  // True once the open channel died (the other process ended or broke it);
  // nothing will answer over it until the next successful init.
  bool isChannelLost() const { return channelLost_.load(); }
  // Called before this side sends "quit" to the other process: that process
  // then ends, and its channel closing is no longer an error, neither for
  // the view nor in the log.
  void expectPeerEnd() { peerEnding_.store(true); }
  // Waits until the other process has closed its end of the open channel
  // (it ends); also while inactive. The wait ends unanswered once `bound`
  // has passed without a packet of the other process: each packet (its
  // work's progress, its answers, the copy's "helperAlive") shows that it
  // still works towards its end. True at once when no channel was opened or
  // it is closed already; false when the bound passed.
  bool waitForPeerEnd(std::chrono::milliseconds bound);
  // Called on the listener thread for every packet that arrives from the
  // other process, also while inactive, before it is delivered or held. Set
  // before init.
  void setPeerActivityHook(std::function<void()> hook) { peerActivityHook_ = std::move(hook); }
  const std::string& getPipeName() const { return pipeName_; }
  void setPeerTimeoutMillis(unsigned millis) { peerTimeoutMillis_ = millis; }
  // Runs on init's thread once the channel is open and its listener reads,
  // before init returns: tests let the peer's first packets arrive there.
  void setChannelOpenedHook(std::function<void()> hook) {
    channelOpenedHook_ = std::move(hook);
  }

  // Builds the envelope and calls the router with it on this thread. Does
  // nothing without a router. Exceptions of the router reach the caller.
  void postMessage(int channel, const std::string& name, const std::string& data);

  // Sends one envelope to the other process: 0 written, -4 the gateway is
  // inactive (the run has quit, or the channel is not open), another value
  // from the channel when the write failed.
  int writePacket(const std::string& envelope);

  // The channel's callback, once per arrived packet, on the listener thread:
  // delivers the oldest queued packet, or keeps it while inactive.
  void readPacket();
  static void ReadPacketTrampoline(void* gateway);

  // Prepares the channel, then starts this program again, not elevated and
  // without waiting, as the helper of an update run:
  // <bundle>/Contents/MacOS/Install --pipename=<name>. False when it could
  // not be started.
  [[nodiscard]] bool launchSelf();

  // The envelope text of (name, data).
  static std::string BuildEnvelope(const std::string& name, const std::string& data);
  // True for the texts that the channel puts into its error packets, and the
  // peer's own "Terminate channel".
  static bool IsChannelErrorText(const std::string& text);

 private:
  void reportDeadChannel(int result);
  void notePeerGone();
  // A packet of the other process arrived: it lives.
  void notePeerPacket();
  // Takes the oldest packet from the channel and hands it to the router.
  void deliverPacket();

  std::string pipeName_;
  CommBridgeImpl channel_;
  std::atomic<bool> serverSide_{false};
  std::atomic<bool> active_{false};
  // Packets that arrived while inactive (guarded by deliveryMutex_, which
  // also orders the flag against their count); orderMutex_ keeps deliveries
  // one at a time (a router may post to this gateway while it runs).
  std::mutex deliveryMutex_;
  size_t heldPackets_ = 0;
  std::recursive_mutex orderMutex_;
  std::atomic<bool> channelLost_{false};
  std::atomic<bool> peerEnding_{false};
  std::atomic<RouterCallback> callback_{nullptr};
  unsigned peerTimeoutMillis_ = kPeerTimeoutMillis;
  std::function<void()> channelOpenedHook_;
  std::function<void()> peerActivityHook_;
  // The steady clock's time (nanoseconds) of the last packet of the other
  // process; guarded by peerMutex_.
  std::chrono::steady_clock::time_point lastPeerPacket_{};
  // The channel opened by init has closed (the other process ended or broke
  // it); guarded by peerMutex_.
  std::mutex peerMutex_;
  std::condition_variable peerGoneChanged_;
  bool peerGone_ = true;
};
