#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"

namespace CommunicationBridge {

// The private folder that holds the two FIFOs of one channel:
// <parent>/velna-pipe-<name>/<name>_IN and <name>_OUT.
//
// The folder is 0700 and the FIFOs 0600, all owned by the channel's owner
// (the user of the process that started the other one). The first side
// builds the folder under a temporary name and publishes it with an atomic
// rename that never replaces anything, so the peer sees either nothing or
// the finished folder. The second side accepts the folder only when it is a
// real folder (not a link) of the owner with mode 0700, and each FIFO only
// when it is a FIFO of the owner with mode 0600; anything else at these
// paths is refused.
//
// A prepared folder also holds the key file <name>_KEY (0600): the secret
// that the starting process hands to the copy it starts. Used by one thread
// at a time.
class PipeFolder {
 public:
  // `name` must already be checked (letters, digits, hyphens).
  PipeFolder(std::string parent, std::string name, uid_t owner);
  ~PipeFolder();
  PipeFolder(const PipeFolder&) = delete;
  PipeFolder& operator=(const PipeFolder&) = delete;

  // The folder's path for a parent folder and a pipe name.
  static std::string FolderPath(const std::string& parent, const std::string& name);

  // Creates and publishes the folder with both FIFOs, or opens and checks the
  // one the peer published. `created` tells which happened. False (logged)
  // when the folder cannot be made or what is at its path is refused. Once
  // established, a termination signal removes the folder (see
  // channel_cleanup.h) until Remove is called or the object goes.
  [[nodiscard]] bool Establish(bool* created);

  // The starting side, before it starts the other copy: makes and publishes
  // the folder with both FIFOs and the key file holding `key`. Never takes
  // over a folder that is already there. False (logged) otherwise.
  [[nodiscard]] bool Prepare(const std::string& key);

  // The started copy: opens the folder that its starter prepared. Accepted
  // only when it is a private folder of one of `owners` (who then owns the
  // channel) holding a key file of that user with mode 0600; the key is read
  // into `key` and its file removed. False (logged) otherwise.
  [[nodiscard]] bool OpenPrepared(const std::vector<uid_t>& owners, std::string& key);

  // Opens the FIFO `fileName` of the folder with `flags` (O_NOFOLLOW and
  // O_CLOEXEC are added) after checking it, and checks the opened file again.
  // Returns the descriptor, or -1 with errno set (ENXIO: no reader yet);
  // `refused` is set when something other than the owner's FIFO is there.
  [[nodiscard]] int OpenFifo(const std::string& fileName, int flags, bool* refused);

  // Removes both FIFOs and the folder (after checking that the folder is
  // still the owner's). Safe to call when the peer removed them first.
  void Remove();

  // The starting side: true once the started copy has taken the key file
  // (or nothing of the folder is left).
  [[nodiscard]] bool KeyTaken() const;

  const std::string& path() const { return path_; }
  uid_t owner() const { return owner_; }

 private:
  [[nodiscard]] velna::ScopedFd OpenParent();
  // Publishes a new folder with the FIFOs, and the key file when `key` is
  // not null.
  [[nodiscard]] bool Publish(int parentFd, const std::string* key, bool* exists);
  [[nodiscard]] bool OpenExisting(int parentFd);
  void RememberForSignalCleanup();

  std::string parent_;
  std::string name_;
  std::string folderName_;
  std::string path_;
  uid_t owner_;
  velna::ScopedFd dir_;
  int cleanupSlot_ = -1;
};

}  // namespace CommunicationBridge
