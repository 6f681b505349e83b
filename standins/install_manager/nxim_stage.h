#pragma once

#include <string>
#include <vector>

#include "foundation/base/scoped_fd.h"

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
// stage's path) is removed. A removal renames F to
// "<parent>/.velna-nxim-removing-<key of F>" first and deletes it there.
//
// Every folder here is made and used by root (the elevated copy): a stage
// that exists must be a real folder of the process's own user, never a
// link, or it is refused.
//
// A run holds the stage it works in: an exclusive lock (flock) on the stage
// folder, through a descriptor it keeps open until its operation ends. The
// kernel lets the lock go when the process dies, however it dies, and the
// lock follows the folder through its swap. Until its stamp is written a
// stage carries a note naming the folder it is for. Every operation removes
// the stages of the folders it settles that no live run holds: those of
// killed or failed runs whose key did not come again.
namespace nxim_standin {

// The parent of a full path ("/" for a top-level entry).
std::string ParentOf(const std::string& path);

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

  bool operator==(const StageStamp&) const = default;
};

// The stamp's file name at the top of a staged tree.
inline constexpr const char* kStampName = ".velna-nxim-stage.xml";
inline constexpr const char* kStagePrefix = ".velna-nxim-";
// The note of the folder a stage is for, at the top of a stage without a
// stamp (the stamp names the folder and takes the note's place).
inline constexpr const char* kStageNoteName = ".velna-nxim-stage-for";

// A stable key (16 hexadecimal digits) of the texts.
std::string StageKey(const std::vector<std::string>& parts);

// "<parent of folder>/.velna-nxim-<key>".
std::string StagePath(const std::string& folder, const std::string& key);
// "<parent of folder>/.velna-nxim-removing-<key of folder>".
std::string RemovalPath(const std::string& folder);

// Makes the stage (mode 0700) or checks the one there. False with `error`
// when it cannot be made or is not a folder of this user.
bool OpenStage(const std::string& stage, std::string& error);

// Holds the stage for `folder` (made by OpenStage) for this run: its lock is
// taken through `hold`, which the run keeps open for as long as it works in
// the stage, and the note names `folder` unless the stage is stamped. False
// with `error` when the stage cannot be opened, another run holds it, or it
// went in the meantime.
bool HoldStage(const std::string& stage, const std::string& folder, velna::ScopedFd& hold,
               std::string& error);

// Removes what killed or failed runs left beside `folder` and no live run
// holds: its stages (those whose stamp or note names `folder`, or that name
// no folder), old trees of a swap that stopped between its renames, and its
// removal folder. A stamped stage whose folder is missing while the old
// tree of its swap is there (a swap stopped between its renames: the
// stage holds the only whole new tree) stays. Returns how many were
// removed.
int RemoveDeadStages(const std::string& folder);

// Whether the stamped `stage` is the new tree of a swap made with three
// renames that stopped after its first (the live folder moved aside to the
// old tree's name): it then waits to be moved into its missing folder.
bool IsHalfSwapped(const std::string& stage);

// Removes everything at the top of the stage except the entries named in
// `keep` and the stage's note. False when something could not be removed.
bool ClearStage(const std::string& stage, const std::vector<std::string>& keep);

// Writes the stamp into `tree` (a temporary file, synced, then renamed);
// the note goes once the stamp is there.
bool WriteStamp(const std::string& tree, const StageStamp& stamp);
// Reads the stamp of `tree` (written by this user or by root); false when
// there is none or it does not parse.
bool ReadStamp(const std::string& tree, StageStamp& stamp);
bool RemoveStamp(const std::string& tree);

// Puts the staged tree in place of `folder`: one atomic exchange when the
// folder exists (the old tree is then at the stage's path), a rename when it
// does not. The parent is synced afterwards. False with `error`.
bool SwapIn(const std::string& stage, const std::string& folder, std::string& error);

// Removes a file or a folder tree; true when nothing is left at `path`. A
// folder's stamp goes first (and the folder is synced), so that a removal
// that stops part way never leaves a part of a tree that claims to be
// complete, whatever order the file system lists its entries in.
bool RemoveTree(const std::string& path);

// The stages beside `folder` (full paths; stage names only, not old trees
// or removal folders), made by this user.
std::vector<std::string> StagesBeside(const std::string& folder);

}  // namespace nxim_standin
