#pragma once

#include <string>
#include <vector>

#include "foundation/base/random.h"
#include "foundation/base/scoped_fd.h"
#include "standins/install_manager/nxim_place.h"

// Where the stand-in install-manager library builds a product's folder
// before it becomes the live one, and how it swaps it in.
//
// An install or update of the folder F = <parent>/<name> is staged in a
// folder of its own beside F, "<parent>/.velna-nxim-<key>", whose key stands
// for the product, version, platform, folder and package address: the
// package is downloaded into it (and stays there between runs, so a later
// run resumes the download) and extracted into it. Once complete, the stage
// gets a stamp (the records to write) and is swapped with F in one rename;
// after the records are written the stamp goes and the old tree (now at the
// stage's path) is removed. A removal renames F to the first free of its
// removal names ("<parent>/.velna-nxim-removing-<key of F>" and a few made
// from it) first and deletes it there.
//
// Every folder here is made and used by root (the elevated copy), reached
// through the parent of F as nxim_place.h describes and then only relative
// to it: a stage that exists must be a real folder of the process's own
// user, never a link, or it is refused.
//
// A folder at a stage's or an old tree's name is the library's only when it
// carries the library's mark at its top: its stamp, or its note naming the
// folder it is for, a file of the process's own user with no other name,
// which nobody else can put into a folder of root's. The library notes a
// stage as soon as it holds it, and the old tree a swap moves out as soon as
// it has checked that tree's identity; a removal keeps the note until last.
// Anything else at these names (an administrator's folder only root may
// read, which the user who owns the install folder's parent may rename to
// such a name) is never used, emptied or removed: a run passes over it.
//
// A run holds the stage it works in: an exclusive lock (flock) on the
// stage's lock file, a file of this user at the stage's top that nobody
// else may open (0600; only this user writes into the stage, so nobody else
// can put anything at its name), through a descriptor it keeps open until
// its operation ends. No other user can take that lock or keep a run from
// it, whatever they open or lock: a stamped stage is open to all (0755, as
// the tree it completes), and an old tree at a stage's name was the live
// folder, which any user may have opened and locked. The kernel lets the
// lock go when the process dies, however it dies, and the lock file
// follows the stage through its swap, after which it goes with the stamp.
// Until its stamp is written a stage carries a note naming the folder it is
// for. Every operation removes the stages of the folders it settles that no
// live run holds: those of killed or failed runs whose key did not come
// again.
namespace nxim_standin {

// The parent of a full path ("/" for a top-level entry), and its last
// component.
std::string ParentOf(const std::string& path);
std::string NameOf(const std::string& path);

// What an install wrote into its stage: the product and the records that
// follow the swap.
struct StageStamp {
  std::string sapCode;
  std::string version;
  std::string baseVersion;
  std::string platform;
  std::string name;
  std::string appLaunch;
  std::string language;
  std::string package;  // the package's file name, recorded with the product
  std::string folder;   // the live folder F the stage is for
  std::string key;
  // The identity of the staged tree (TreeIdentity, nxim_tree.h), recorded
  // with the install; taken from the tree itself, never from the stamp's
  // file.
  std::string tree{};

  bool operator==(const StageStamp&) const = default;
};

// The stamp's file name at the top of a staged tree.
inline constexpr const char* kStampName = ".velna-nxim-stage.xml";
inline constexpr const char* kStagePrefix = ".velna-nxim-";
// The note of the folder a stage is for, at the top of a stage without a
// stamp (the stamp names the folder and takes the note's place).
inline constexpr const char* kStageNoteName = ".velna-nxim-stage-for";
// The lock file at the top of a stage, which the run that holds the stage
// keeps locked.
inline constexpr const char* kStageLockName = ".velna-nxim-stage-lock";

// A stable key (16 hexadecimal digits) of the texts.
std::string StageKey(const std::vector<std::string>& parts);

// "<kStagePrefix><key>", the stage's name beside its folder.
std::string StageName(const std::string& key);
// "<parent of folder>/.velna-nxim-<key>".
std::string StagePath(const std::string& folder, const std::string& key);
// "<parent of folder>/.velna-nxim-removing-<key of folder>".
std::string RemovalPath(const std::string& folder);
// The names beside `folder` a removal may move it to, in the order they
// are tried: the name of RemovalPath, then a few whose keys are made from
// its key (the same each time).
std::vector<std::string> RemovalNames(const std::string& folder);

// "<kStagePrefix>old-<stage>": where a swap made with three renames puts
// the live folder while it moves the stage `stage` in.
std::string OldTreeName(const std::string& stage);

// The key of the stage a run of `key` uses beside the folder of `place`:
// `key`, unless something else than a folder of this user that carries the
// library's mark (a link, a file, another user's folder, a folder of root's
// the library did not make) has taken its name; then the first of a few
// keys made from it whose name is free or such a folder. The same leftover
// gives the same key again, so a download there still resumes. When every
// one of them is taken (all of them can be predicted, and another user may
// make them in a folder every user may write), a key drawn at random
// (UnpredictableStageKey) whose name is free.
std::string FreeStageKey(const Place& place, const std::string& key,
                         velna::RandomSource& random = velna::SystemRandom());

// A stage key nobody can predict: 16 hexadecimal digits drawn from
// `random`; empty when the source fails.
std::string UnpredictableStageKey(velna::RandomSource& random = velna::SystemRandom());

// Makes the stage `stage` (a name beside the folder of `place`; mode 0700)
// or checks the one there. False with `error` when it cannot be made or is
// not a folder of this user that carries the library's mark.
bool OpenStage(const Place& place, const std::string& stage, std::string& error);

// A run's hold on its stage: the stage, open for reading, and its lock
// file, locked. The run keeps both open for as long as it works in the
// stage; the lock goes when they close.
struct StageHold {
  velna::ScopedFd tree;
  velna::ScopedFd lock;

  bool held() const { return tree.valid(); }
  void reset() {
    lock.reset();
    tree.reset();
  }
};

// Holds the stage `stage` (made by OpenStage) for this run, in `hold`: its
// lock file is made where there is none (one that is not a regular file of
// this user with no other name that nobody else may open is replaced) and
// locked, and the note names the folder of `place` unless the stage is
// stamped. False with `error` when the stage cannot be opened, is neither
// marked by the library nor empty (as one just made is, its lock file
// aside), another run holds it, or it went in the meantime.
bool HoldStage(const Place& place, const std::string& stage, StageHold& hold,
               std::string& error);

// A stage this run holds, as the download and the extraction write into
// it: through its descriptor ("/proc/self/fd/<hold>/."), so that no rename
// or link above it can lead them elsewhere; `shown` is its path beside the
// install folder, for texts.
struct HeldStage {
  int fd = -1;
  std::string path;
  std::string shown;
};
HeldStage Held(const StageHold& hold, const std::string& shown);

// Removes what killed or failed runs left beside the folder of `place` and
// no live run holds (a live run holds a stage's lock file; a lock anyone
// else took on anything counts for nothing): the real folders of this user
// at stage and old-tree names whose mark (stamp or note) names that
// folder. A folder there
// without the mark stays as it is (logged). (A removal folder is its
// pending removal's: that removal finishes it, by its tree.) A stamped
// stage whose folder is missing while the old tree of its swap is there (a
// swap stopped between its renames: the stage holds the only whole new
// tree) stays. One that cannot be removed whole (a mount point inside it,
// which no removal enters) keeps the mark for a later run, and the log
// names it and why, once per run of the library however often the run
// tries it. Returns how many were removed.
int RemoveDeadStages(const Place& place);

// Whether the stamped stage `stage` beside the folder of `place` is the new
// tree of a swap made with three renames that stopped after its first (the
// live folder moved aside to the old tree's name): it then waits to be
// moved into its missing folder.
bool IsHalfSwapped(const Place& place, const std::string& stage);

// Removes everything at the top of the stage open at `stage` except the
// entries named in `keep`, the stage's note and its lock file: all that
// can go, whatever
// stays. False, with errno the first error, when something could not be
// removed or the stage cannot be read.
bool ClearStage(int stage, const std::vector<std::string>& keep);

// The real folder `name` in the folder open at `folder` (never through a
// link), open for reading; invalid when there is none.
velna::ScopedFd OpenTree(int folder, const std::string& name);

// Writes the stamp into the tree open at `tree` (a temporary file, synced,
// then renamed); the note goes once the stamp is there.
bool WriteStamp(int tree, const StageStamp& stamp);
// The folder the library's mark at the top of the tree open at `tree`
// names: its stamp's, else its note's; empty when it carries neither (a
// folder the library did not make, or one it made and had not yet noted).
std::string FolderOfMark(int tree);
// Whether `name` in the folder open at `folder` is a real folder of this
// user that carries the library's mark.
bool IsMarkedFolderAt(int folder, const std::string& name);
// Notes the tree open at `tree`, a folder of this user's that the library
// made or installed, as its own: a note naming `folder`, unless a note is
// there already (synced). False when it is no folder of this user or the
// note cannot be written.
bool NoteFolder(int tree, const std::string& folder);
// Reads the stamp of the tree open at `tree` (a regular file written by
// this user or by root); false when there is none or it does not parse.
bool ReadStamp(int tree, StageStamp& stamp);
// ReadStamp of the tree `name` beside the folder of `place` (or the folder
// itself).
bool ReadStampOf(const Place& place, const std::string& name, StageStamp& stamp);
// Removes the stamp and the stage's lock file from the tree open at `tree`,
// swapped in as its live folder (a lock held through the lock file's
// descriptor stays until that closes).
bool RemoveStamp(int tree);
// Removes the stage's lock file that stayed at the top of the tree open at
// `tree`, swapped in and recorded (its run's RemoveStamp failed), unless a
// run holds its lock. True when there was one and it is gone.
bool RemoveLeftLockFile(int tree);

// Puts the staged tree `stage` in place of the folder of `place`: one
// atomic exchange when the folder exists (the old tree is then at the
// stage's name), a rename when it does not. `replaced` is the identity
// (TreeIdentity) of the only tree it may replace, checked on the tree it
// moved out (which is put back when it is another): empty when nothing
// may lie at the folder's name. The parent is synced afterwards. False
// with `error`.
bool SwapIn(const Place& place, const std::string& stage, const std::string& replaced,
            std::string& error);

// Removes the tree open at `tree`, the entry `name` of the folder open at
// `folder`, as VORERaruz::RemoveTreeAt does (what can go goes, a folder of
// another volume stays; true when nothing is left there, else false with
// errno the first error). With `owner`, the tree is noted for that folder
// first (NoteFolder). Its stamp goes first (and the folder is synced), so
// that a removal that stops part way never leaves a part of a tree that
// claims to be complete, whatever order the file system lists its entries
// in; its note goes last, so that such a part still carries the library's
// mark for the run that removes the rest. The folder itself goes at its
// name only while that is still the tree and it is empty. Through `tree`,
// whatever is renamed to `name` meanwhile is never taken.
bool RemoveTreeOpenAt(int folder, const std::string& name, int tree,
                      const std::string& owner = "");
// RemoveTreeOpenAt of the entry `name` of the folder open at `folder`,
// opened here; a file or a link there is removed. A folder there that
// cannot be opened is left whole (false, errno why).
bool RemoveStampedTree(int folder, const std::string& name, const std::string& owner = "");

// The stages beside the folder of `place` (names, sorted; stage names only,
// not old trees or removal folders), real folders of this user.
std::vector<std::string> StagesBeside(const Place& place);

}  // namespace nxim_standin
