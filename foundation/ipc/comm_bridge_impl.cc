#include "foundation/ipc/comm_bridge_impl.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <vector>

#include "foundation/base/random.h"
#include "foundation/ipc/internal/pipe_folder.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/console_user.h"
#include "foundation/system/sandbox_root.h"

namespace CommunicationBridge {
namespace {

const char kComponent[] = "CommBridge";
constexpr size_t kHeaderLength = 12;
// End-of-file reads tolerated before the first packet, 5 ms apart: the peer
// opens its write end a moment after its read end. A peer that opened its
// write end and closed it again is gone at once (see PeerCameAndWent).
constexpr int kEofLimit = 1000;
constexpr int kEofPauseMillis = 5;
// Room asked for in each FIFO so that large packets pass in few steps; the
// kernel may grant less (the default is 64 KiB), which only costs speed.
constexpr int kPipeCapacity = 1 << 20;

#define LOG(level, ...) VORERaruz::UtilLog(level, kComponent, __VA_ARGS__)

// True when the read end `fd` of a FIFO has had a writer since it was
// opened, and has none now: the kernel reports a hang-up only then. A peer
// that connected and ended before it sent anything (a quit right after the
// start) is gone; one that has not opened its write end yet is not.
bool PeerCameAndWent(int fd) {
  pollfd end{fd, POLLIN, 0};
  return poll(&end, 1, 0) > 0 && (end.revents & POLLHUP) != 0 && (end.revents & POLLIN) == 0;
}

std::string FreshGuid() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37];
  uuid_unparse_upper(id, text);
  return text;
}

// 32 random bytes as 64 hexadecimal digits.
constexpr size_t kKeyBytes = 32;

bool MakeChannelKey(std::string& key) {
  key = velna::RandomHex(kKeyBytes);
  return !key.empty();
}

bool IsWellFormedKey(const std::string& key) {
  if (key.size() != 2 * kKeyBytes) return false;
  for (char c : key) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Compares in time that does not depend on where the texts differ.
bool SameKey(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// Whose prepared channel an elevated side accepts: its own user's, and a
// root process also root's (a root process started it directly) or that of
// the user who ran pkexec to start it. Never the console user's for being
// at the screen.
std::vector<uid_t> StarterUsers() {
  std::vector<uid_t> users = {geteuid()};
  const uid_t starter = VORERaruz::RunStarter();
  if (starter != geteuid()) users.push_back(starter);
  return users;
}

int64_t SteadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

struct CommBridgeImpl::PreparedChannel {
  std::string name;
  std::unique_ptr<PipeFolder> folder;
  std::string key;
};

CommBridgeImpl::CommBridgeImpl() : CommBridgeImpl(CommBridgeSettings{}) {}

CommBridgeImpl::CommBridgeImpl(const CommBridgeSettings& settings)
    : settings_(settings),
      lockName_("edt.CB.PipeDataTransfer" + FreshGuid()),
      lock_(std::make_unique<VORERaruz::NativeCriticalSection>(lockName_)) {
  if (settings_.openAttemptMillis < 1) settings_.openAttemptMillis = 1;
  if (settings_.keyPickupPollMillis < 1) settings_.keyPickupPollMillis = 1;
  if (settings_.writeMaxTries < 1) settings_.writeMaxTries = 1;
  if (settings_.writePauseMillis < 0) settings_.writePauseMillis = 0;
}

CommBridgeImpl::~CommBridgeImpl() {
  // The listener uses this object: it must be gone before the object is.
  if (listener_.getHandle() != pthread_t{}) {
    closeBridge();
  } else {
    closePipes();
  }
  if (wakeFd_ >= 0) close(wakeFd_);
}

std::string CommBridgeImpl::ChannelFolder(const std::string& parent, const std::string& name) {
  return PipeFolder::FolderPath(parent, name);
}

bool CommBridgeImpl::IsValidPipeName(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

int CommBridgeImpl::initCommBridge(PipeContext context, const std::string& name,
                                   bool waitForPeer, unsigned timeoutMs,
                                   void (*callback)(void*), void* callbackContext) {
  VORERaruz::AutoAcquireCriticalSection guard(*lock_);
  LOG(10, "Inside initCommBridge, creating pipe %s", name.c_str());
  if (callback) {
    std::lock_guard<std::mutex> callbackGuard(callbackMutex_);
    callback_ = callback;
    callbackContext_ = callbackContext;
  }
  if (open_) {
    LOG(30, "Pipe already initialized.");
    return 5;
  }
  if (name.empty()) {
    LOG(40, "Pipe name is empty.");
    return -7;
  }
  if (context < kPipeContextUser || context > kPipeContextElevatedAlt) {
    LOG(40, "Pipe context is invalid with value %i", static_cast<int>(context));
    return -7;
  }
  // The name becomes part of file names: only GUID characters pass.
  if (!IsValidPipeName(name)) {
    LOG(40, "Pipe name is not a GUID, refusing it.");
    return -7;
  }

  // A listener of an earlier channel that broke on its own has ended or is
  // ending: join it before its wake-up descriptor is replaced.
  if (listener_.getHandle() != pthread_t{}) listener_.waitForFinish(nullptr, false);
  if (wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }

  const bool userSide = context <= kPipeContextUserAlt;
  bool created = false;
  std::string sendKey;
  std::string expectedKey;
  std::unique_ptr<PipeFolder> folder =
      establishFolder(userSide, name, &created, &sendKey, &expectedKey);
  if (!folder) return -6;
  const uid_t owner = folder->owner();
  auto giveUp = [&](int result) {
    // Nobody else uses a folder this side made for a channel that never opened.
    if (created) folder->Remove();
    return result;
  };

  pipeBasePath_ = folder->path() + "/" + name;
  std::string readName = name + (userSide ? "_IN" : "_OUT");
  std::string writeName = name + (userSide ? "_OUT" : "_IN");

  bool refused = false;
  velna::ScopedFd in(folder->OpenFifo(readName, O_RDONLY | O_NONBLOCK, &refused));
  int error = errno;
  LOG(10, "Opening read pipe returned status %i", in.get());
  if (!in) {
    if (refused) {
      LOG(50, "Read pipe %s is not a FIFO of user %u, refusing it.", readName.c_str(),
          static_cast<unsigned>(owner));
    } else {
      LOG(50, "Opening read pipe failed with return code %i, errno = %i", -1, error);
    }
    return giveUp(-6);
  }

  // The write end opens only once the peer has opened its read end (ENXIO
  // until then).
  const velna::Clock& clock = settings_.clock ? *settings_.clock : velna::SystemClock();
  unsigned waited = 0;
  if (waitForPeer && !sendKey.empty()) {
    // The copy takes the key just before it opens its end: an attempt made
    // earlier would miss and cost a whole pause.
    bool taken = folder->KeyTaken();
    while (!taken && waited < timeoutMs) {
      clock.SleepMillis(settings_.keyPickupPollMillis);
      waited += static_cast<unsigned>(settings_.keyPickupPollMillis);
      taken = folder->KeyTaken();
    }
    waited = std::min(waited, timeoutMs);
    if (taken) LOG(10, "The peer took the channel's key after %u ms", waited);
  }
  unsigned attempts = waitForPeer ? (timeoutMs - waited) / settings_.openAttemptMillis : 1;
  velna::ScopedFd out;
  bool stoppedByError = false;
  for (unsigned attempt = 0; attempt < attempts; ++attempt) {
    out.reset(folder->OpenFifo(writeName, O_WRONLY | O_NONBLOCK, &refused));
    error = errno;
    clock.SleepMillis(settings_.openAttemptMillis);
    if (out) break;
    if (error != ENXIO) {
      stoppedByError = true;
      break;
    }
  }
  if (stoppedByError) {
    if (refused) {
      LOG(50, "Write pipe %s is not a FIFO of user %u, refusing it.", writeName.c_str(),
          static_cast<unsigned>(owner));
    } else {
      LOG(50, "Opening write pipe failed with errno %i", error);
    }
    return giveUp(-6);
  }
  LOG(10, "Opening write pipe returned status %i", out.get());
  if (!out) {
    LOG(50, "Opening write pipe failed. Errno couldn't be determined.");
    return giveUp(4);
  }
  fcntl(out.get(), F_SETPIPE_SZ, kPipeCapacity);

  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) {
    LOG(50, "Creating the wake-up descriptor failed, errno = %i", errno);
    return giveUp(-6);
  }
  inFd_ = in.release();
  outFd_ = out.release();
  folder_ = std::move(folder);
  if (!sendKey.empty() && !sendChannelKey(sendKey)) {
    LOG(50, "Sending the channel's key failed.");
    closePipes();
    return -6;
  }
  expectedKey_ = std::move(expectedKey);
  keyDeadlineMillis_ = SteadyMillis() + settings_.channelKeyWaitMillis;
  open_ = true;
  queue_.clearQueue();
  // A peer that goes away must turn a write into an error, not kill us.
  signal(SIGPIPE, SIG_IGN);
  running_ = true;
  if (!listener_.createNativeThread(&CommBridgeImpl::ListenerMain, this, nullptr)) {
    LOG(50, "Creating new thread for read pipe failed with status %i.", errno);
    running_ = false;
    closeBridge();
    return -6;
  }
  return 0;
}

int CommBridgeImpl::prepareChannel(const std::string& name) {
  VORERaruz::AutoAcquireCriticalSection guard(*lock_);
  if (open_) {
    LOG(30, "Pipe already initialized.");
    return 5;
  }
  if (!IsValidPipeName(name)) {
    LOG(40, "Pipe name is not a GUID, refusing it.");
    return -7;
  }
  if (prepared_) {
    prepared_->folder->Remove();
    prepared_.reset();
  }
  auto prepared = std::make_unique<PreparedChannel>();
  prepared->name = name;
  if (!MakeChannelKey(prepared->key)) {
    LOG(50, "Making the channel's key failed, errno = %i", errno);
    return -6;
  }
  prepared->folder = std::make_unique<PipeFolder>(
      pipeParent(), name, settings_.owner ? *settings_.owner : geteuid());
  if (!prepared->folder->Prepare(prepared->key)) return -6;
  prepared_ = std::move(prepared);
  return 0;
}

std::string CommBridgeImpl::pipeParent() const {
  return settings_.pipeParent.empty() ? VORERaruz::ReRootPath("/tmp") : settings_.pipeParent;
}

std::unique_ptr<PipeFolder> CommBridgeImpl::establishFolder(bool userSide,
                                                            const std::string& name,
                                                            bool* created, std::string* sendKey,
                                                            std::string* expectedKey) {
  *created = false;
  if (userSide && prepared_ && prepared_->name == name) {
    // The folder this side prepared before it started the other copy.
    std::unique_ptr<PreparedChannel> prepared = std::move(prepared_);
    *created = true;
    *sendKey = std::move(prepared->key);
    return std::move(prepared->folder);
  }
  if (!userSide && settings_.requireChannelKey) {
    auto folder = std::make_unique<PipeFolder>(pipeParent(), name, geteuid());
    if (!folder->OpenPrepared(StarterUsers(), *expectedKey)) return nullptr;
    if (!IsWellFormedKey(*expectedKey)) {
      LOG(50, "The key of pipe folder %s is malformed, refusing it.", folder->path().c_str());
      return nullptr;
    }
    return folder;
  }
  auto folder = std::make_unique<PipeFolder>(pipeParent(), name,
                                             settings_.owner ? *settings_.owner : geteuid());
  if (!folder->Establish(created)) return nullptr;
  return folder;
}

bool CommBridgeImpl::sendChannelKey(const std::string& key) {
  uint32_t header[3];
  const int32_t type = kPacketTypeChannelKey;
  const int32_t tag = kPacketTagDefault;
  std::memcpy(&header[0], &type, 4);
  std::memcpy(&header[1], &tag, 4);
  header[2] = static_cast<uint32_t>(key.size() + 1);
  size_t written = 0;
  return WriteAll(header, kHeaderLength, key.c_str(), key.size() + 1, &written) == 0;
}

bool CommBridgeImpl::acceptChannelKey(const CBPacket& packet) {
  const bool accepted =
      packet.packetType == kPacketTypeChannelKey && SameKey(packet.data, expectedKey_);
  std::fill(expectedKey_.begin(), expectedKey_.end(), '\0');
  expectedKey_.clear();
  if (!accepted) {
    LOG(50, "The peer did not present the channel's key, closing the channel.");
  } else {
    LOG(10, "The peer presented the channel's key.");
  }
  return accepted;
}

int CommBridgeImpl::pollTimeoutMillis() const {
  if (expectedKey_.empty()) return -1;
  int64_t left = keyDeadlineMillis_ - SteadyMillis();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
}

int CommBridgeImpl::CBWritePacket(const CBPacket& packet) {
  {
    VORERaruz::AutoAcquireCriticalSection guard(*lock_);
    if (!open_) {
      LOG(40, "Pipe %i not initialized, aborting write.", outFd_);
      return -4;
    }
    size_t length = packet.data.size() + 1;
    if (length > kMaxPacketDataLength) {
      LOG(40, "Data size %i is larger than max buffer size, aborting write.",
          length > INT_MAX ? INT_MAX : static_cast<int>(length));
      return 2;
    }
    if (outFd_ == -1) {
      LOG(40, "Out pipe handle is invalid, aborting write.");
      return -1;
    }
    uint32_t header[3];
    std::memcpy(&header[0], &packet.packetType, 4);
    std::memcpy(&header[1], &packet.packetTag, 4);
    header[2] = static_cast<uint32_t>(length);
    size_t written = 0;
    int result = WriteAll(header, kHeaderLength, packet.data.c_str(), length, &written);
    if (result == 0) return 0;
    if (result == 3 && written == 0) {
      // Nothing of the packet went out: the stream is intact, the channel
      // stays open and the caller may try again.
      LOG(40, "Writing info packet to pipe failed with error code %i", result);
      return 3;
    }
    if (written < kHeaderLength) {
      LOG(40, "Writing info packet to pipe failed with error code %i", result);
    } else {
      LOG(40, "Writing data packet to pipe failed with error code %i", result);
    }
    // Part of a packet may be in the FIFO: the stream cannot be used again.
    // Close the write end here; the listener closes the read end once woken.
    closeWithErrorPacket("Error in sending the data to the pipe");
    LOG(10, "Closing outPipe %i", outFd_);
    close(outFd_);
    outFd_ = -1;
    Wake();
  }
  notifyCallback();
  return -1;
}

int CommBridgeImpl::WriteAll(const void* header, size_t headerLength, const void* data,
                             size_t dataLength, size_t* written) {
  const size_t total = headerLength + dataLength;
  int tries = 1;
  while (true) {
    iovec parts[2];
    int count = 0;
    if (*written < headerLength) {
      parts[count++] = {const_cast<char*>(static_cast<const char*>(header)) + *written,
                        headerLength - *written};
      parts[count++] = {const_cast<void*>(data), dataLength};
    } else {
      size_t offset = *written - headerLength;
      parts[count++] = {const_cast<char*>(static_cast<const char*>(data)) + offset,
                        dataLength - offset};
    }
    ssize_t n = writev(outFd_, parts, count);
    if (n > 0) {
      *written += static_cast<size_t>(n);
      if (*written == total) return 0;
    } else if (n == 0) {
      LOG(40, "Aborting write on pipe %i , pipe closed on other end.", outFd_);
      return -1;
    } else if (errno == EINTR) {
      continue;
    } else if (errno != EAGAIN) {
      LOG(40, "Aborting write on pipe %i , errno: %i", outFd_, errno);
      return -1;
    }
    // The FIFO is full: wait for room, a bounded number of times.
    if (tries >= settings_.writeMaxTries) {
      LOG(40, "Aborting write on pipe %i , max tries exceeded", outFd_);
      return 3;
    }
    ++tries;
    pollfd waits[2] = {{outFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
    poll(waits, 2, settings_.writePauseMillis);
    if (waits[1].revents & POLLIN) {
      LOG(40, "Aborting write on pipe %i , channel closing.", outFd_);
      return -1;
    }
  }
}

int CommBridgeImpl::CBReadPacket(CBPacket& out) {
  std::lock_guard<std::mutex> guard(closeMutex_);
  if (queue_.pop(out)) return 0;
  if (!open_) return -4;
  out = CBPacket{};
  return 1;
}

int CommBridgeImpl::closeBridge() {
  LOG(10, "Inside closeBridge");
  running_ = false;
  Wake();
  // Only a listener that was started (and not yet joined) is joined; with
  // none there is nothing that failed to join.
  const bool started = listener_.getHandle() != pthread_t{};
  int code = 0;
  bool joined = started && listener_.waitForFinish(&code, false);
  // Only now that the listener has stopped may its descriptors go.
  closePipes();
  LOG(10, "All pipes closed properly");
  if (listener_.getHandle() == pthread_t{} && wakeFd_ >= 0) {
    close(wakeFd_);
    wakeFd_ = -1;
  }
  if (!started) return -3;
  if (!joined) {
    LOG(40, "pthread_join failed with return code %i", code);
    return -3;
  }
  return 0;
}

void CommBridgeImpl::closePipes() {
  VORERaruz::AutoAcquireCriticalSection guard(*lock_);
  if (outFd_ != -1) {
    LOG(10, "Closing outPipe %i", outFd_);
    close(outFd_);
    outFd_ = -1;
  }
  if (inFd_ != -1) {
    LOG(10, "Closing inPipe %i", inFd_);
    close(inFd_);
    inFd_ = -1;
  }
  open_ = false;
  if (folder_) {
    folder_->Remove();
    folder_.reset();
  }
  if (prepared_) {
    prepared_->folder->Remove();
    prepared_.reset();
  }
}

void CommBridgeImpl::Wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t ignored = write(wakeFd_, &one, sizeof one);
  (void)ignored;
}

void CommBridgeImpl::pushPacket(CBPacket&& packet) {
  queue_.push(std::move(packet));
  notifyCallback();
}

void CommBridgeImpl::notifyCallback() {
  void (*callback)(void*);
  void* context;
  {
    std::lock_guard<std::mutex> guard(callbackMutex_);
    callback = callback_;
    context = callbackContext_;
  }
  if (callback) callback(context);
}

void CommBridgeImpl::closeWithErrorPacket(const std::string& text) {
  std::lock_guard<std::mutex> guard(closeMutex_);
  insertErrorPacket(text);
  open_ = false;
}

void CommBridgeImpl::insertErrorPacket(const std::string& text) {
  CBPacket packet;
  packet.packetType = kPacketTypeError;
  packet.packetTag = kPacketTagDefault;
  packet.dataLength = static_cast<uint32_t>(text.size() + 1);
  packet.data = text;
  queue_.push(std::move(packet));
}

void CommBridgeImpl::ListenerMain(void* bridge) {
  static_cast<CommBridgeImpl*>(bridge)->Listen();
}

bool CommBridgeImpl::PauseOrStop(int millis) {
  pollfd wake{wakeFd_, POLLIN, 0};
  poll(&wake, 1, millis);
  return !(wake.revents & POLLIN) && running_ && open_;
}

CommBridgeImpl::ReadOutcome CommBridgeImpl::ReadExact(char* buffer, size_t length, bool header,
                                                      int* eofCount) {
  size_t got = 0;
  while (got < length) {
    if (!running_ || !open_) return ReadOutcome::kStop;
    ssize_t n = read(inFd_, buffer + got, length - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      if (header && got == 0 && *eofCount < kEofLimit && !PeerCameAndWent(inFd_)) {
        ++*eofCount;
        if (!PauseOrStop(kEofPauseMillis)) return ReadOutcome::kStop;
        continue;
      }
      return ReadOutcome::kClosed;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return ReadOutcome::kError;
    // Nothing to read: sleep until data, a hang-up or a stop request.
    pollfd waits[2] = {{inFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    const int timeout = pollTimeoutMillis();
    const int ready = poll(waits, 2, timeout);
    if (ready < 0 && errno != EINTR) return ReadOutcome::kError;
    if (waits[1].revents & POLLIN) return ReadOutcome::kStop;
    if (ready == 0 && timeout >= 0) {
      LOG(50, "The peer did not present the channel's key in time, closing the channel.");
      return ReadOutcome::kClosed;
    }
  }
  return ReadOutcome::kOk;
}

void CommBridgeImpl::Listen() {
  int eofCount = 0;
  ReadOutcome outcome = ReadOutcome::kStop;
  bool inHeader = true;
  while (running_ && open_) {
    char header[kHeaderLength];
    inHeader = true;
    outcome = ReadExact(header, kHeaderLength, true, &eofCount);
    if (outcome != ReadOutcome::kOk) break;
    CBPacket packet;
    uint32_t length = 0;
    std::memcpy(&packet.packetType, header, 4);
    std::memcpy(&packet.packetTag, header + 4, 4);
    std::memcpy(&length, header + 8, 4);
    if (length == 0 || length > kMaxPacketDataLength) {
      outcome = ReadOutcome::kClosed;
      break;
    }
    eofCount = kEofLimit;
    inHeader = false;
    std::string text(length, '\0');
    outcome = ReadExact(text.data(), length, false, &eofCount);
    if (outcome != ReadOutcome::kOk) break;
    text.resize(strnlen(text.data(), length));
    packet.dataLength = static_cast<uint32_t>(text.size() + 1);
    packet.data = std::move(text);
    if (!expectedKey_.empty()) {
      // The first packet of a keyed channel is the key, delivered to nobody.
      if (!acceptChannelKey(packet)) {
        outcome = ReadOutcome::kClosed;
        break;
      }
      continue;
    }
    pushPacket(std::move(packet));
    outcome = ReadOutcome::kStop;
  }

  int error = errno;
  switch (outcome) {
    case ReadOutcome::kOk:
    case ReadOutcome::kStop:
      // Stopped by closeBridge (which closes after joining), or by a failed
      // write that left the read end to this thread.
      if (running_) closePipes();
      return;
    case ReadOutcome::kClosed:
      LOG(30, "Pipe %i is closed on other end or is invalid", inFd_);
      closeWithErrorPacket("Pipe is closed on other end or is invalid");
      closePipes();
      notifyCallback();
      return;
    case ReadOutcome::kError:
      if (inHeader) {
        LOG(40, "Error in reading packet info from the pipe %i, errno = %i", inFd_, error);
      } else {
        LOG(40, "Error in reading packet buffer from the pipe %i, errno = %i", inFd_, error);
      }
      closeWithErrorPacket("Error in reading data from the pipe");
      closePipes();
      notifyCallback();
      return;
  }
}

}  // namespace CommunicationBridge
