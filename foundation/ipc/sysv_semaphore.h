#pragma once

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace velna {

// What a process makes of a set that it finds under a key.
enum class SetJudgement {
  // Used as the process's own; a set still uninitialised after `initWait`
  // is taken for a dead creator's and made afresh (once).
  kUse,
  // Removed: Open makes a set of its own in its place, OpenExisting reports
  // none (ENOENT).
  kReplace,
  // Left alone: Open and OpenExisting fail with EACCES.
  kRefuse,
};

// How a semaphore set is created when it does not exist yet.
struct SysvSemaphoreOptions {
  // Values the creating process gives the semaphores; the set has as many
  // semaphores as there are values (at least one).
  std::vector<unsigned short> initialValues{1};
  // Permission bits of a new set. Never world-accessible: 0600 for one user,
  // 0660 when a second user shares the set through `group`.
  mode_t mode = 0600;
  // Owner and group given to a new set (left as they are when -1). Root uses
  // them to hand a set to the console user so that both can use it.
  uid_t owner = static_cast<uid_t>(-1);
  gid_t group = static_cast<gid_t>(-1);
  // How long an attaching process waits for the creator to initialise the
  // values. A set still uninitialised after this time is taken to belong to
  // a creator that died, and is removed and created afresh (once).
  std::chrono::milliseconds initWait{2000};
  // What to make of a set found under the key, judged from its kernel
  // record before this process waits on it or touches it (null: every set
  // is used). See SetJudgement.
  std::function<SetJudgement(int id, const struct semid_ds& ds)> judge;
  // Whether this process removes the set when it ends while nobody else
  // uses it (see semaphore_set_exit.h); `initialValues` are then the values
  // of a set that nobody uses.
  bool removeAtExit = false;
};

// Result of one semaphore operation.
enum class SemResult {
  kDone,        // the operation was carried out
  kWouldBlock,  // IPC_NOWAIT was given and the operation would have waited
  kTimedOut,    // the time bound passed before the operation could be done
  kError,       // not attached, set removed, no permission, bad index, ...
};

// A handle on one System V semaphore set, shared by processes through a key.
//
// Opening closes the classic creation race: the set is created exclusively,
// only its creator sets the initial values, and every other process waits
// (bounded) until those values are in place before using the set. A process
// that finds the set attaches with whatever size it has (`size()`).
//
// The handle owns nothing that needs closing: the set lives in the kernel
// until someone calls Remove(). Destroying the object only forgets the id.
// One object is meant for one thread; the set itself is shared by everyone.
class SysvSemaphoreSet {
 public:
  SysvSemaphoreSet() = default;
  SysvSemaphoreSet(SysvSemaphoreSet&& other) noexcept;
  SysvSemaphoreSet& operator=(SysvSemaphoreSet&& other) noexcept;
  SysvSemaphoreSet(const SysvSemaphoreSet&) = delete;
  SysvSemaphoreSet& operator=(const SysvSemaphoreSet&) = delete;

  // ftok(path, projectId); -1 when the file does not exist.
  [[nodiscard]] static key_t MakeKey(const std::string& path, int projectId);

  // Attaches to the set of `key`, creating and initialising it when there is
  // none. May block up to options.initWait while another process finishes
  // creating it; a set that its creator never initialised within that time
  // is removed and made afresh (once), when options.judge uses it. False
  // (and not attached) on failure; errno tells why: ENOSPC when the
  // machine's table of semaphore sets is full, EAGAIN when the set under the
  // key was removed or made anew by others at each of its few rounds (see
  // replacedOwner()).
  [[nodiscard]] bool Open(key_t key, const SysvSemaphoreOptions& options);

  // Attaches to an existing, initialised set of `key`; never creates one.
  // False when there is none (errno ENOENT: also when the judge had the set
  // replaced) or it cannot be used (EACCES: it cannot be read, or the judge
  // refused it). Only `initWait`, `judge`, `removeAtExit` and, with it,
  // `initialValues` (the values of an idle set) of the options count.
  [[nodiscard]] bool OpenExisting(key_t key, const SysvSemaphoreOptions& options);
  [[nodiscard]] bool OpenExisting(key_t key,
                                  std::chrono::milliseconds initWait = std::chrono::seconds(2));

  bool attached() const { return id_ >= 0; }
  int id() const { return id_; }
  // Number of semaphores in the attached set (0 when not attached).
  int size() const { return size_; }
  // True when this object created the set in Open().
  bool created() const { return created_; }
  // The owner of the last set that the latest Open() removed because its
  // judge replaced it (-1 when it removed none). After Open failed with
  // EAGAIN, the user who kept making the set again.
  uid_t replacedOwner() const { return replacedOwner_; }

  // Performs `ops` atomically (semop semantics: sem_num, sem_op, sem_flg with
  // IPC_NOWAIT and SEM_UNDO as wanted). With a timeout the call waits at most
  // that long (semtimedop); without one it may wait for ever, so give one
  // whenever another process could hold the semaphore. Interrupted waits are
  // resumed with the time that is left.
  [[nodiscard]] SemResult Operate(std::initializer_list<sembuf> ops,
                                  std::optional<std::chrono::milliseconds> timeout);

  // Adds `delta` to semaphore `index` (one-operation form of Operate).
  [[nodiscard]] SemResult Adjust(int index, short delta, short flags,
                                 std::optional<std::chrono::milliseconds> timeout);

  // The value of semaphore `index`; -1 on error.
  [[nodiscard]] int GetValue(int index) const;

  // How many processes wait on semaphore `index` (for an increase or for
  // zero); -1 on error.
  [[nodiscard]] int Waiters(int index) const;

  // Removes the set from the system and forgets it; false when removal fails
  // (the object is detached either way).
  [[nodiscard]] bool Remove();

  // Forgets the set without removing it.
  void Detach();

 private:
  [[nodiscard]] bool Attach(int id, std::chrono::milliseconds initWait);
  [[nodiscard]] bool Create(key_t key, const SysvSemaphoreOptions& options, bool* exists);
  // Looks at the set `id` found under the key: its judgement, or nothing
  // when it cannot be read or went away (errno). A set judged kReplace is
  // removed here (`removed` tells whether that worked; `owner` is then its
  // owner).
  [[nodiscard]] static std::optional<SetJudgement> Judge(int id,
                                                         const SysvSemaphoreOptions& options,
                                                         bool* removed, uid_t* owner);
  [[nodiscard]] SemResult OperateList(sembuf* list, size_t count, bool noWait,
                                      std::optional<std::chrono::milliseconds> timeout);
  // Counts this process's use of the set for its removal at exit.
  void Track(key_t key, const SysvSemaphoreOptions& options);

  int id_ = -1;
  int size_ = 0;
  bool created_ = false;
  int exitSlot_ = -1;  // the set's entry in the table of semaphore_set_exit.h
  uid_t replacedOwner_ = static_cast<uid_t>(-1);
};

}  // namespace velna
