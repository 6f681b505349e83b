#include "foundation/ipc/sysv_semaphore.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "foundation/ipc/internal/semaphore_set_table.h"

namespace velna {
namespace {

// The caller defines semun on Linux.
union SemUn {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

using semaphore_set_table::Stat;

// A set's sem_otime stays 0 until the first successful semop. The creator's
// last initialisation step is such an operation, so a non-zero time tells
// the other processes that the values are in place.
bool WaitInitialised(int id, std::chrono::milliseconds bound, int* size) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    struct semid_ds ds {};
    if (!Stat(id, &ds)) return false;
    *size = static_cast<int>(ds.sem_nsems);
    if (ds.sem_otime != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

SysvSemaphoreSet::SysvSemaphoreSet(SysvSemaphoreSet&& other) noexcept
    : id_(std::exchange(other.id_, -1)),
      size_(std::exchange(other.size_, 0)),
      created_(std::exchange(other.created_, false)),
      exitSlot_(std::exchange(other.exitSlot_, -1)),
      replacedOwner_(std::exchange(other.replacedOwner_, static_cast<uid_t>(-1))) {}

SysvSemaphoreSet& SysvSemaphoreSet::operator=(SysvSemaphoreSet&& other) noexcept {
  if (this != &other) {
    id_ = std::exchange(other.id_, -1);
    size_ = std::exchange(other.size_, 0);
    created_ = std::exchange(other.created_, false);
    exitSlot_ = std::exchange(other.exitSlot_, -1);
    replacedOwner_ = std::exchange(other.replacedOwner_, static_cast<uid_t>(-1));
  }
  return *this;
}

key_t SysvSemaphoreSet::MakeKey(const std::string& path, int projectId) {
  return ::ftok(path.c_str(), projectId);
}

bool SysvSemaphoreSet::Create(key_t key, const SysvSemaphoreOptions& options, bool* exists) {
  *exists = false;
  const size_t count = options.initialValues.size();
  if (count == 0) {
    errno = EINVAL;
    return false;
  }
  // Whatever the caller asks, a set is never open to every user.
  const int mode = static_cast<int>(options.mode & 0770);
  const int id = ::semget(key, static_cast<int>(count), IPC_CREAT | IPC_EXCL | mode);
  if (id < 0) {
    *exists = errno == EEXIST;
    return false;
  }
  auto fail = [id] {
    const int saved = errno;
    ::semctl(id, 0, IPC_RMID);
    errno = saved;
    return false;
  };

  if (options.owner != static_cast<uid_t>(-1) || options.group != static_cast<gid_t>(-1)) {
    struct semid_ds ds {};
    if (!Stat(id, &ds)) return fail();
    if (options.owner != static_cast<uid_t>(-1)) ds.sem_perm.uid = options.owner;
    if (options.group != static_cast<gid_t>(-1)) ds.sem_perm.gid = options.group;
    ds.sem_perm.mode = static_cast<unsigned short>(mode);
    SemUn arg;
    arg.buf = &ds;
    if (::semctl(id, 0, IPC_SET, arg) != 0) return fail();
  }

  std::vector<unsigned short> values = options.initialValues;
  SemUn arg;
  arg.array = values.data();
  if (::semctl(id, 0, SETALL, arg) != 0) return fail();

  // Publish the values: an operation that leaves them unchanged but sets
  // sem_otime, which the attaching processes wait for.
  sembuf publish[2] = {{0, 1, 0}, {0, -1, 0}};
  if (options.initialValues[0] > 0) {
    publish[0] = {0, -1, 0};
    publish[1] = {0, 1, 0};
  }
  if (::semop(id, publish, 2) != 0) return fail();

  id_ = id;
  size_ = static_cast<int>(count);
  created_ = true;
  return true;
}

std::optional<SetJudgement> SysvSemaphoreSet::Judge(int id, const SysvSemaphoreOptions& options,
                                                    bool* removed, uid_t* owner) {
  *removed = false;
  if (!options.judge) return SetJudgement::kUse;
  struct semid_ds ds {};
  if (!Stat(id, &ds)) return std::nullopt;
  const SetJudgement judgement = options.judge(id, ds);
  if (judgement == SetJudgement::kReplace) {
    *removed = ::semctl(id, 0, IPC_RMID) == 0;
    if (*removed) *owner = ds.sem_perm.uid;
  }
  return judgement;
}

void SysvSemaphoreSet::Track(key_t key, const SysvSemaphoreOptions& options) {
  exitSlot_ = -1;
  if (!options.removeAtExit ||
      options.initialValues.size() != static_cast<size_t>(size_)) {
    return;
  }
  exitSlot_ = semaphore_set_table::Track(id_, key, options.initialValues.data(),
                                         options.initialValues.size());
}

bool SysvSemaphoreSet::Attach(int id, std::chrono::milliseconds initWait) {
  int size = 0;
  if (!WaitInitialised(id, initWait, &size)) return false;
  id_ = id;
  size_ = size;
  created_ = false;
  return true;
}

bool SysvSemaphoreSet::Open(key_t key, const SysvSemaphoreOptions& options) {
  Detach();
  replacedOwner_ = static_cast<uid_t>(-1);
  if (key == -1) {
    errno = EINVAL;
    return false;
  }
  bool removedStale = false;
  // A few rounds: the set may be created or removed by another process
  // between our look-up and our use of it. Whoever keeps doing so for
  // longer wins them all (EAGAIN): the caller decides what that means.
  for (int round = 0; round < 4; ++round) {
    const int id = ::semget(key, 0, 0);
    if (id >= 0) {
      // Whose set it is counts before anything else: a set that is not
      // used as the process's own is never removed as stale (only replaced
      // when so judged).
      bool removed = false;
      const std::optional<SetJudgement> judgement =
          Judge(id, options, &removed, &replacedOwner_);
      if (!judgement) {
        if (errno == EIDRM || errno == EINVAL) continue;
        return false;
      }
      if (*judgement == SetJudgement::kReplace && removed) continue;
      if (*judgement == SetJudgement::kReplace || *judgement == SetJudgement::kRefuse) {
        errno = EACCES;
        return false;
      }
      if (Attach(id, options.initWait)) {
        Track(key, options);
        return true;
      }
      if (errno == ETIMEDOUT && !removedStale && *judgement == SetJudgement::kUse) {
        // Its creator died before setting the values; nobody can use it.
        removedStale = true;
        ::semctl(id, 0, IPC_RMID);
        continue;
      }
      if (errno == EIDRM || errno == EINVAL) continue;
      return false;
    }
    if (errno != ENOENT) return false;
    bool exists = false;
    if (Create(key, options, &exists)) {
      Track(key, options);
      return true;
    }
    if (!exists) return false;
  }
  errno = EAGAIN;
  return false;
}

bool SysvSemaphoreSet::OpenExisting(key_t key, const SysvSemaphoreOptions& options) {
  Detach();
  replacedOwner_ = static_cast<uid_t>(-1);
  if (key == -1) {
    errno = EINVAL;
    return false;
  }
  // A few rounds: the set may be removed (and made again) by another process
  // between our look-up and our use of it.
  for (int round = 0; round < 4; ++round) {
    const int id = ::semget(key, 0, 0);
    if (id < 0) return false;
    bool removed = false;
    const std::optional<SetJudgement> judgement = Judge(id, options, &removed, &replacedOwner_);
    if (!judgement) {
      if (errno == EIDRM || errno == EINVAL) continue;
      return false;
    }
    if (*judgement == SetJudgement::kReplace || *judgement == SetJudgement::kRefuse) {
      errno = removed ? ENOENT : EACCES;
      return false;
    }
    if (Attach(id, options.initWait)) {
      Track(key, options);
      return true;
    }
    if (errno == EIDRM || errno == EINVAL) continue;
    return false;
  }
  errno = EAGAIN;
  return false;
}

bool SysvSemaphoreSet::OpenExisting(key_t key, std::chrono::milliseconds initWait) {
  SysvSemaphoreOptions options;
  options.initWait = initWait;
  return OpenExisting(key, options);
}

SemResult SysvSemaphoreSet::Operate(std::initializer_list<sembuf> ops,
                                    std::optional<std::chrono::milliseconds> timeout) {
  if (id_ < 0 || ops.size() == 0) {
    errno = EINVAL;
    return SemResult::kError;
  }
  // semop wants a writable array; short lists (the usual case) stay on the
  // stack, since this runs for every locked log line.
  constexpr size_t kInline = 8;
  sembuf inlineOps[kInline];
  std::vector<sembuf> heapOps;
  sembuf* list = inlineOps;
  if (ops.size() > kInline) {
    heapOps.assign(ops);
    list = heapOps.data();
  } else {
    std::copy(ops.begin(), ops.end(), inlineOps);
  }
  const size_t count = ops.size();
  bool noWait = false;
  for (const sembuf& op : ops) noWait = noWait || (op.sem_flg & IPC_NOWAIT) != 0;

  // This process's own share of the set is counted for its removal at exit.
  semaphore_set_table::Begin(exitSlot_, id_);
  const SemResult result = OperateList(list, count, noWait, timeout);
  semaphore_set_table::End(exitSlot_, id_, list, count, result == SemResult::kDone);
  if (result == SemResult::kError && (errno == EIDRM || errno == EINVAL)) {
    const int saved = errno;
    semaphore_set_table::Forget(exitSlot_, id_);
    errno = saved;
  }
  return result;
}

SemResult SysvSemaphoreSet::OperateList(sembuf* list, size_t count, bool noWait,
                                        std::optional<std::chrono::milliseconds> timeout) {
  if (!timeout) {
    for (;;) {
      if (::semop(id_, list, count) == 0) return SemResult::kDone;
      if (errno == EINTR) continue;
      return errno == EAGAIN ? SemResult::kWouldBlock : SemResult::kError;
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + *timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::semtimedop(id_, list, count, &ts) == 0) return SemResult::kDone;
    if (errno == EINTR) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      return SemResult::kTimedOut;
    }
    if (errno == EAGAIN) return noWait ? SemResult::kWouldBlock : SemResult::kTimedOut;
    return SemResult::kError;
  }
}

SemResult SysvSemaphoreSet::Adjust(int index, short delta, short flags,
                                   std::optional<std::chrono::milliseconds> timeout) {
  return Operate({sembuf{static_cast<unsigned short>(index), delta, flags}}, timeout);
}

int SysvSemaphoreSet::GetValue(int index) const {
  if (id_ < 0) {
    errno = EINVAL;
    return -1;
  }
  return ::semctl(id_, index, GETVAL);
}

int SysvSemaphoreSet::Waiters(int index) const {
  if (id_ < 0) {
    errno = EINVAL;
    return -1;
  }
  const int increase = ::semctl(id_, index, GETNCNT);
  const int zero = ::semctl(id_, index, GETZCNT);
  return increase < 0 || zero < 0 ? -1 : increase + zero;
}

bool SysvSemaphoreSet::Remove() {
  if (id_ < 0) {
    errno = EINVAL;
    return false;
  }
  const bool ok = ::semctl(id_, 0, IPC_RMID) == 0;
  if (ok) semaphore_set_table::Forget(exitSlot_, id_);
  Detach();
  return ok;
}

void SysvSemaphoreSet::Detach() {
  id_ = -1;
  size_ = 0;
  created_ = false;
  exitSlot_ = -1;
}

}  // namespace velna
