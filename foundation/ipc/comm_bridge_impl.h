#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/base/clock.h"
#include "foundation/ipc/msg_queue.h"
#include "foundation/threading/native_critical_section.h"
#include "foundation/threading/native_thread.h"

namespace CommunicationBridge {

class PipeFolder;

// Which FIFO a side reads and which it writes. The two processes of one
// channel use the same name and complementary contexts (1 or 2 on one side,
// 3 or 4 on the other); other values are refused.
enum PipeContext : int {
  kPipeContextUser = 1,         // reads <name>_IN, writes <name>_OUT
  kPipeContextUserAlt = 2,      // the same ends as 1
  kPipeContextElevated = 3,     // reads <name>_OUT, writes <name>_IN
  kPipeContextElevatedAlt = 4,  // the same ends as 3
};

// Settings of a bridge; the defaults are those of the installer. Tests change
// the folder, the owner and the timings.
struct CommBridgeSettings {
  // Folder that receives the channel's private folder; empty: "/tmp",
  // re-rooted below VELNA_SANDBOX_ROOT when that is set (read at init time).
  std::string pipeParent;
  // The user who owns the channel's folder and FIFOs when this side makes
  // them. Unset: this process's user. (A side that requires the key takes
  // the owner of the prepared folder instead.)
  std::optional<uid_t> owner;
  // The elevated contexts (3, 4) accept only a channel that the process
  // which started this one prepared (prepareChannel): its folder belongs to
  // that process's user (this process's own user, or for a root process root
  // or the user who ran pkexec), its key file is read and removed, and the
  // peer's first packet must carry that key, within channelKeyWaitMillis of
  // the open, or the channel closes. The installer's gateway sets it.
  bool requireChannelKey = false;
  int channelKeyWaitMillis = 60000;
  // Pause between two attempts to open the write end while the peer has not
  // opened its read end; the number of attempts is the time-out divided by it.
  int openAttemptMillis = 500;
  // A side that prepared the channel first waits for the started copy to
  // take the key, looking this often, so that its first attempt comes when
  // the copy opens its end (the copy starts in a fraction of a pause).
  int keyPickupPollMillis = 10;
  // A write waits for room in a full FIFO at most this many times, each time
  // at most writePauseMillis, before it gives up (about 30 s by default).
  int writeMaxTries = 3000;
  int writePauseMillis = 10;
  // Clock for the pauses between open attempts; null: the system clock.
  const velna::Clock* clock = nullptr;
};

// The message channel between the user's process and the elevated copy of
// the installer: two FIFOs, one per direction, carrying length-prefixed
// packets.
//
// initCommBridge opens both ends and starts a listener thread that reads
// packets into a queue and calls the callback (on the listener thread) once
// per packet; the owner pops them with CBReadPacket. A broken channel shows
// up as an error packet (type 4) with one of the texts "Pipe is closed on
// other end or is invalid", "Error in reading data from the pipe" or "Error
// in sending the data to the pipe", then CBReadPacket returns -4.
//
// Threads: initCommBridge and CBWritePacket are serialised by the bridge's
// lock and may be called from any thread; CBReadPacket from any thread;
// closeBridge from any thread but the listener. Failures are logged through
// the utility-layer hooks with component "CommBridge".
class CommBridgeImpl {
 public:
  CommBridgeImpl();
  explicit CommBridgeImpl(const CommBridgeSettings& settings);
  // Stops and joins a listener that is still running and removes the FIFOs.
  ~CommBridgeImpl();
  CommBridgeImpl(const CommBridgeImpl&) = delete;
  CommBridgeImpl& operator=(const CommBridgeImpl&) = delete;

  // Opens the channel `name` (a GUID: letters, digits and hyphens only) and
  // starts the listener. With `waitForPeer` it waits up to `timeoutMs` for the
  // peer to open its end; otherwise it tries once. Blocks for at least one
  // open-attempt pause. `callback(callbackContext)` is stored even when the
  // bridge is already open. Results:
  //   0  both ends open, listener running;
  //   5  already open: nothing else done;
  //  -7  empty or malformed name, or a context outside 1-4;
  //  -6  the FIFOs or their folder could not be made or were refused, an end
  //      could not be opened, or the listener could not be started;
  //   4  the peer did not open its end in time.
  int initCommBridge(PipeContext context, const std::string& name, bool waitForPeer,
                     unsigned timeoutMs, void (*callback)(void*), void* callbackContext);

  // The user's side, before it starts the other copy: makes the private
  // folder of channel `name` with its FIFOs and a key file holding a fresh
  // random secret (readable by this process's user alone). The next
  // initCommBridge of a user context (1, 2) with that name uses the folder
  // and sends the secret as its first packet (type kPacketTypeChannelKey).
  // A preparation not used is undone by closeBridge and the destructor.
  // Results: 0 prepared; 5 the bridge is open; -7 malformed name; -6 the
  // folder could not be made (or something is already at its place).
  int prepareChannel(const std::string& name);

  // Writes one packet (its type, tag and data; the length is recomputed).
  // Blocks while the FIFO is full, up to the write tries. Results: 0 written;
  // -4 not open; 2 text longer than 409599 bytes (nothing written); -1 write
  // failed (the channel is closed and an error packet queued); 3 the FIFO
  // stayed full before anything of the packet was written (the channel stays
  // open).
  int CBWritePacket(const CBPacket& packet);

  // Pops the oldest received packet: 0 popped; 1 none yet (`out` = type and
  // tag 0xFFFF, length 0, empty text); -4 none and the channel is closed.
  int CBReadPacket(CBPacket& out);

  // True while both ends are open; false once the peer closed its end (or a
  // read or write failed) and before the first open.
  bool isOpen() const { return open_; }

  // Stops the listener (promptly, even when the peer is silent), joins it,
  // then closes both ends and removes the FIFOs and their folder. 0, or -3
  // when there was no listener to join (never started, or already joined).
  int closeBridge();

  // The private folder that holds the FIFOs of channel `name` below `parent`.
  static std::string ChannelFolder(const std::string& parent, const std::string& name);

  // True when `name` may name a channel: 1 to 64 letters, digits or hyphens.
  static bool IsValidPipeName(const std::string& name);

 private:
  enum class ReadOutcome { kOk, kStop, kClosed, kError };
  struct PreparedChannel;

  std::string pipeParent() const;
  // The channel's folder for `name`, made, taken from the preparation or
  // opened as prepared by the starter (with the key the peer must present
  // in `expectedKey`); null (logged) when refused.
  std::unique_ptr<PipeFolder> establishFolder(bool userSide, const std::string& name,
                                              bool* created, std::string* sendKey,
                                              std::string* expectedKey);
  bool sendChannelKey(const std::string& key);
  bool acceptChannelKey(const CBPacket& packet);
  int pollTimeoutMillis() const;

  static void ListenerMain(void* bridge);
  void Listen();
  ReadOutcome ReadExact(char* buffer, size_t length, bool header, int* eofCount);
  bool PauseOrStop(int millis);
  void pushPacket(CBPacket&& packet);
  // Queues an error packet (type 4).
  void insertErrorPacket(const std::string& text);
  // Queues an error packet and marks the channel closed in one step, so that
  // a reader meets the packet first and -4 right after it. The caller then
  // closes the descriptors and calls notifyCallback().
  void closeWithErrorPacket(const std::string& text);
  void notifyCallback();
  void closePipes();
  void Wake();
  int WriteAll(const void* header, size_t headerLength, const void* data, size_t dataLength,
               size_t* written);

  CommBridgeSettings settings_;
  std::string pipeBasePath_;
  VORERaruz::NativeThread listener_{false};
  std::string lockName_;
  std::unique_ptr<VORERaruz::NativeCriticalSection> lock_;
  std::atomic<bool> running_{false};
  std::atomic<bool> open_{false};
  std::mutex closeMutex_;  // orders CBReadPacket against closeWithErrorPacket
  std::mutex callbackMutex_;
  void (*callback_)(void*) = nullptr;
  void* callbackContext_ = nullptr;
  MsgQueue queue_;
  int inFd_ = -1;    // read by the listener only while it runs
  int outFd_ = -1;   // used under the bridge's lock
  int wakeFd_ = -1;  // eventfd: readable once the listener must stop
  std::unique_ptr<PipeFolder> folder_;
  std::unique_ptr<PreparedChannel> prepared_;  // under the bridge's lock
  // The key the peer's first packet must carry; set before the listener
  // starts and then used by the listener alone.
  std::string expectedKey_;
  int64_t keyDeadlineMillis_ = 0;  // monotonic
};

}  // namespace CommunicationBridge

using CommunicationBridge::CommBridgeImpl;
