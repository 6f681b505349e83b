#include "standins/install_manager/nxim_product.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "foundation/files/file_utils.h"
#include "foundation/files/folder_walk.h"
#include "foundation/files/user_files.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/process_utils.h"
#include "foundation/xml/xml_parser.h"
#include "standins/install_manager/nxim_download.h"
#include "standins/install_manager/nxim_install_db.h"
#include "standins/install_manager/nxim_place.h"
#include "standins/install_manager/nxim_stage.h"
#include "standins/install_manager/nxim_tree.h"

namespace nxim_standin {
namespace {

using VORERaruz::FileUtils;

std::string Value(VORERaruz::XMLParser& parser, const char* query) {
  std::string value;
  (void)parser.stringValueForXQuery(query, value);
  return value;
}

// A name that may become one path component.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.size() <= 255 &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// The ZIP of the product in its media folder, or empty.
std::string PackageInMedia(const ProductRequest& product) {
  if (product.esdDirectory.empty()) return "";
  std::string named = product.esdDirectory + "/" + product.sapCode + ".zip";
  if (FileUtils::PathExists(named)) return named;
  std::vector<std::string> zips;
  velna::ScopedFd media(open(product.esdDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!media) return "";
  for (const std::string& name : VORERaruz::EntriesOf(media.get())) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".zip") == 0) zips.push_back(name);
  }
  std::sort(zips.begin(), zips.end());
  return zips.empty() ? "" : product.esdDirectory + "/" + zips[0];
}

// Names a stage may be opened under before an install gives up: the first
// free one derived from its key, then names drawn at random.
constexpr int kStageNameTries = 4;

// Logs that `folder` is left as it is: it cannot be reached safely.
void LeaveAlone(const std::string& folder, const std::string& why) {
  VORERaruz::UtilLog(40, "NXIM", "%s is left as it is: %s", folder.c_str(), why.c_str());
}

// Whether the entry `name` beside the folder of `place` is the tree `tree`
// (the identity a record keeps, TreeIdentity); for a record written before
// the library kept one (`tree` empty), a real folder of root or of a user
// the install is for, as such records were trusted.
bool IsInstalledTree(const Place& place, const std::string& name, const std::string& tree) {
  if (!tree.empty()) return IsTreeAt(place.fd(), name, tree);
  struct stat info {};
  return ::fstatat(place.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(info.st_mode) && VORERaruz::IsTrustedFolderOwner(info.st_uid);
}

// Whether the entry `name` beside the folder of `place` carries one of the
// identities `trees` ("" standing for a record that keeps none).
bool IsOneOfTrees(const Place& place, const std::string& name,
                  const std::vector<std::string>& trees) {
  return std::any_of(trees.begin(), trees.end(), [&](const std::string& tree) {
    return IsInstalledTree(place, name, tree);
  });
}

// IsInstalledTree and IsOneOfTrees of the folder open at `fd`, which a
// removal then takes through that descriptor: nothing renamed to its name
// meanwhile is taken.
bool IsInstalledTreeOpen(int fd, const std::string& tree) {
  if (!tree.empty()) return IsTree(fd, tree);
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) &&
         VORERaruz::IsTrustedFolderOwner(info.st_uid);
}
bool IsOneOfTreesOpen(int fd, const std::vector<std::string>& trees) {
  return std::any_of(trees.begin(), trees.end(),
                     [&](const std::string& tree) { return IsInstalledTreeOpen(fd, tree); });
}

// What an operation says of a folder at the product's name that is not the
// tree it recorded there.
constexpr const char* kNotInstalledThere =
    "it is not the folder the installer installed there; it is left as it is";

// Commits the staged install `stamp`, swapped in at the folder of `place`
// (its tree open at `tree`), then removes the stamp and the tree it
// replaced, now at the stage's name, when that is one of the trees
// `replaced` that the folder's records named.
int FinishSwap(const Place& place, StageStamp stamp, int tree,
               const std::vector<std::string>& replaced, Failure& failure) {
  std::string error;
  stamp.tree = TreeIdentity(tree);
  if (stamp.tree.empty()) {
    // A record without one would trust any folder at the name.
    failure.text =
        "cannot read the identity of " + place.folder() + ": " + std::strerror(errno);
    return kWriteFailed;
  }
  if (!CommitInstall(stamp, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  if (!RemoveStamp(tree)) {
    // The records are written: a stamp that stays finishes this swap again
    // in the next run, a lock file that stays goes in the next run that
    // settles the folder.
    VORERaruz::UtilLog(40, "NXIM",
                       "The stage's stamp or lock file stays in %s for the next run to "
                       "remove: %s",
                       place.folder().c_str(), std::strerror(errno));
  }
  const std::string old = StageName(stamp.key);
  if (!place.has(old)) return 0;
  velna::ScopedFd oldTree(OpenTree(place.fd(), old));
  if (!oldTree.valid() || !IsOneOfTreesOpen(oldTree.get(), replaced)) {
    LeaveAlone(place.path(old), "it is not the tree the swap replaced");
    return 0;
  }
  // What cannot go of it (a mount point inside it) keeps the mark that the
  // swap gave it: the next operation on the folder removes the rest.
  if (!RemoveTreeOpenAt(place.fd(), old, oldTree.get(), place.folder())) {
    VORERaruz::UtilLog(40, "NXIM",
                       "The tree that %s replaced stays at %s for a later run to remove: %s",
                       place.folder().c_str(), place.path(old).c_str(),
                       VORERaruz::RemovalErrorText(errno).c_str());
  }
  return 0;
}

// The identities of the trees recorded in `folder` among `installs` (not
// being removed); "" for a record that keeps none.
std::vector<std::string> TreesRecordedIn(const std::vector<InstalledProduct>& installs,
                                         const std::string& folder) {
  std::vector<std::string> trees;
  for (const InstalledProduct& install : installs) {
    if (install.folder == folder && !install.removalPending) trees.push_back(install.tree);
  }
  return trees;
}

// The first of the removal names of the folder of `place` that nothing
// takes; the folder's own name (it is then removed where it lies) when
// every one is taken, by whomever: nothing another user puts at these
// names stops a removal.
std::string FreeRemovalName(const Place& place) {
  for (const std::string& name : RemovalNames(place.folder())) {
    if (!place.has(name)) return name;
  }
  VORERaruz::UtilLog(40, "NXIM",
                     "Every removal name beside %s is taken: it is removed in place",
                     place.folder().c_str());
  return place.name();
}

// The removal name after `taken` (the first one when `taken` is none of
// them) beside the folder of `place` that nothing takes; the folder's own
// name when every one of them is taken.
std::string NextRemovalName(const Place& place, const std::string& taken) {
  const std::vector<std::string> names = RemovalNames(place.folder());
  auto next = std::find(names.begin(), names.end(), taken);
  next = next == names.end() ? names.begin() : next + 1;
  for (; next != names.end(); ++next) {
    if (!place.has(*next)) return *next;
  }
  return place.name();
}

// A removal may only delete a folder the records could have made; `why`
// says what the folder is when it may not.
bool IsRemovableFolder(const std::string& folder, std::string& why) {
  if (folder.empty() || folder[0] != '/') {
    why = "it is not a full path";
    return false;
  }
  why = FileUtils::OSSpecialPathKind(folder);
  return why.empty();
}

// Removes the tree of the marked `removal` beside the folder of `place`: it
// is moved from the folder's name to its removal entry (unless it is
// removed in place) and deleted there, then the removal ends. `marked` says
// the caller set the mark just before, with nothing moved yet: a move that
// cannot be made then takes the mark back (nothing changed). A removal name
// that something else takes by the time of the move is passed over for the
// next free one, or for the folder's own name (the tree is then removed
// where it lies), and the removal's record follows. What lies at these
// names and is not the removal's tree stays. `dropped` says the product's
// records went with it.
int RemoveAt(const Place& place, const PendingRemoval& begun, bool marked, StepContext& context,
             Failure& failure, bool& dropped) {
  std::string error;
  const int parent = place.fd();
  const std::string& name = place.name();
  PendingRemoval removal = begun;
  if (removal.entry != name && IsInstalledTree(place, name, removal.tree)) {
    std::string refusal;
    while (refusal.empty() && removal.entry != name) {
      if (::renameat2(parent, name.c_str(), parent, removal.entry.c_str(), RENAME_NOREPLACE) ==
          0) {
        if (!IsInstalledTree(place, removal.entry, removal.tree)) {
          // Another folder was put at the name meanwhile: it goes back.
          (void)::renameat2(parent, removal.entry.c_str(), parent, name.c_str(),
                            RENAME_NOREPLACE);
          refusal = "refused to remove " + removal.folder + ": " + kNotInstalledThere;
        }
        break;
      }
      if (errno != EEXIST) {
        refusal = "cannot move " + removal.folder + " aside to " + place.path(removal.entry) +
                  ": " + std::strerror(errno);
        break;
      }
      // Something came to the removal name after it was chosen (in a folder
      // every user may write, another user can make any name): nothing was
      // moved, and the removal goes on to the next free name, or removes
      // the folder where it lies.
      const std::string next = NextRemovalName(place, removal.entry);
      if (!MoveRemoval(removal, next, error)) {
        failure.text = error;
        return kDatabaseFailed;
      }
      VORERaruz::UtilLog(
          40, "NXIM", "%s was taken before %s was moved there: %s",
          place.path(removal.entry).c_str(), removal.folder.c_str(),
          next == name ? "it is removed in place" : ("it goes to " + place.path(next)).c_str());
      removal.entry = next;
    }
    if (!refusal.empty()) {
      failure.text = refusal;
      if (marked && !UnmarkRemoval(removal, error)) {
        VORERaruz::UtilLog(40, "NXIM", "%s", error.c_str());
      }
      return kFolderNotRemoved;
    }
  }
  context.pausePoint("removing");
  if (place.has(removal.entry)) {
    velna::ScopedFd tree(OpenTree(parent, removal.entry));
    if (!tree.valid() || !IsInstalledTreeOpen(tree.get(), removal.tree)) {
      LeaveAlone(place.path(removal.entry), "it is not the tree being removed");
    } else if (!RemoveTreeOpenAt(parent, removal.entry, tree.get())) {
      failure.text = "cannot remove " + place.path(removal.entry) + ": " +
                     VORERaruz::RemovalErrorText(errno);
      return kFolderNotRemoved;
    }
  }
  if (!EndRemoval(removal, dropped, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  return 0;
}

// Finishes a removal that an earlier run began: in the folder it was begun
// for, and of the tree it was begun for only. A folder whose parent cannot
// be reached safely is left as it is: kFolderNotRemoved with `refused` set.
// `dropped` says the product's records went with it.
int FinishRemoval(const PendingRemoval& removal, StepContext& context, Failure& failure,
                  bool& refused, bool& dropped) {
  dropped = false;
  Place place;
  std::string why;
  const Place::Found found = place.openBeside(removal.folder, why);
  refused = found == Place::Found::kRefused;
  if (refused) {
    failure.text = "refused to remove " + removal.folder + ": " + why;
    return kFolderNotRemoved;
  }
  if (found == Place::Found::kMissing) {
    std::string error;
    if (EndRemoval(removal, dropped, error)) return 0;
    failure.text = error;
    return kDatabaseFailed;
  }
  return RemoveAt(place, removal, false, context, failure, dropped);
}

// Removes the tree of `install`, whose removal has not begun. What the
// removal needs is settled before it is marked: the folder's parent
// reached, the tree at the folder's name the one installed there, a name
// to move it to; a refusal leaves everything as it was. Then it is marked,
// moved aside, deleted and the records dropped.
int StartRemoval(const InstalledProduct& install, StepContext& context, Failure& failure) {
  std::string why;
  if (!IsRemovableFolder(install.folder, why)) {
    failure.text = "refused to remove " + install.folder + ": " + why;
    return kFolderNotRemoved;
  }
  Place place;
  const Place::Found found = place.open(install.folder, false, why);
  if (found == Place::Found::kRefused) {
    failure.text = "refused to remove " + install.folder + ": " + why;
    return kFolderNotRemoved;
  }
  const bool present = found == Place::Found::kReached && place.has(place.name());
  if (present && !IsInstalledTree(place, place.name(), install.tree)) {
    failure.text = "refused to remove " + install.folder + ": " + kNotInstalledThere;
    return kFolderNotRemoved;
  }
  const PendingRemoval removal{install.sapCode,
                               install.version,
                               install.family,
                               install.folder,
                               present ? FreeRemovalName(place) : NameOf(install.folder),
                               install.tree};
  std::string error;
  if (!MarkRemoval(removal, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  bool dropped = false;
  if (found == Place::Found::kReached) {
    context.pausePoint("marked");
    return RemoveAt(place, removal, true, context, failure, dropped);
  }
  if (!EndRemoval(removal, dropped, error)) {
    failure.text = error;
    return kDatabaseFailed;
  }
  return 0;
}

// An install left complete and stamped without its records: the stamped
// tree `entry` in `parent` (its install folder, or a stage beside it whose
// folder is missing).
struct UnrecordedInstall {
  std::string folder;
  std::string version;
  std::string parent;
  std::string entry;
};

// Whether the entry `name` of the folder of `parent` is an install of
// `sapCode` (of `version`, any when empty) left complete and stamped
// without its records: a stamped tree in its folder, or a stamped stage
// whose folder is missing; its stamp in `stamp`.
bool IsUnrecordedAt(const Place& parent, const std::string& name, const std::string& sapCode,
                    const std::string& version, StageStamp& stamp) {
  // Only real folders of the library's user (root when it installs).
  velna::ScopedFd tree(OpenTree(parent.fd(), name));
  struct stat info {};
  if (!tree.valid() || ::fstat(tree.get(), &info) != 0 ||
      (info.st_uid != ::geteuid() && info.st_uid != 0)) {
    return false;
  }
  if (!ReadStamp(tree.get(), stamp) || stamp.sapCode != sapCode ||
      (!version.empty() && stamp.version != version) ||
      ParentOf(stamp.folder) != parent.parentPath()) {
    return false;
  }
  const bool stage = name.rfind(kStagePrefix, 0) == 0;
  return stage ? !parent.has(NameOf(stamp.folder)) : stamp.folder == parent.path(name);
}

// The installs of `sapCode` (of `version`, any when empty) left complete
// but unrecorded: in the default install location and beside `folders`,
// where these can be reached safely; by folder.
std::vector<UnrecordedInstall> UnrecordedInstallsOf(const std::string& sapCode,
                                                    const std::string& version,
                                                    const std::vector<std::string>& folders) {
  std::vector<std::string> parents;
  std::string applications;
  if (FileUtils::GetDirectoryPath(0, applications) && !applications.empty()) {
    parents.push_back(applications);
  }
  for (const std::string& folder : folders) parents.push_back(ParentOf(folder));
  std::sort(parents.begin(), parents.end());
  parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
  std::vector<UnrecordedInstall> found;
  for (const std::string& parent : parents) {
    Place place;
    std::string why;
    if (place.openFolder(parent, why) != Place::Found::kReached) continue;
    for (const std::string& name : VORERaruz::EntriesOf(place.fd())) {
      StageStamp stamp;
      if (IsUnrecordedAt(place, name, sapCode, version, stamp)) {
        found.push_back({stamp.folder, stamp.version, parent, name});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const auto& one, const auto& other) {
    return std::tie(one.folder, one.parent, one.entry) <
           std::tie(other.folder, other.parent, other.entry);
  });
  return found;
}

// Whether any of the installs `found` of `version` is still left
// unrecorded where it was found.
bool AnyStillUnrecorded(const std::vector<UnrecordedInstall>& found, const std::string& sapCode,
                        const std::string& version) {
  for (const UnrecordedInstall& install : found) {
    Place place;
    std::string why;
    StageStamp stamp;
    if (install.version == version &&
        place.openFolder(install.parent, why) == Place::Found::kReached &&
        IsUnrecordedAt(place, install.entry, sapCode, version, stamp)) {
      return true;
    }
  }
  return false;
}

// Finishes in `folder` a swap whose records were not written: a stamped
// stage beside the missing folder is moved in first (where its swap
// stopped between its renames, or the product is recorded in `folder`),
// then the stamp's records are written. A folder that cannot be reached
// safely is left as it is.
int SettleFolder(const std::string& sapCode, const std::string& folder,
                 const std::vector<InstalledProduct>& installs, Failure& failure) {
  Place place;
  std::string why;
  const Place::Found found = place.open(folder, false, why);
  if (found == Place::Found::kRefused) LeaveAlone(folder, why);
  if (found != Place::Found::kReached) return 0;
  const std::vector<std::string> recorded = TreesRecordedIn(installs, folder);
  const bool installed = !recorded.empty();
  StageStamp stamp;
  for (const std::string& stage : StagesBeside(place)) {
    // A swap that stopped between its renames. A stamped stage of a
    // folder that never held the product and was never swapped is the
    // work of a run that ended before its swap: it goes with the dead.
    if (!place.has(place.name()) && ReadStampOf(place, stage, stamp) &&
        stamp.folder == folder && (installed || IsHalfSwapped(place, stage))) {
      std::string error;
      if (!SwapIn(place, stage, "", error)) {
        failure.text = error;
        return kWriteFailed;
      }
    }
  }
  velna::ScopedFd tree(OpenTree(place.fd(), place.name()));
  if (tree.valid() && ReadStamp(tree.get(), stamp) && stamp.folder == folder &&
      stamp.sapCode == sapCode) {
    // A swap with three renames that stopped before it noted the old tree
    // at that tree's own name: noted now when it is the tree recorded in
    // the folder, before the records that name it go, so that the removal
    // of dead stages takes it.
    velna::ScopedFd old(OpenTree(place.fd(), OldTreeName(StageName(stamp.key))));
    if (old.valid() && IsOneOfTreesOpen(old.get(), recorded)) {
      (void)NoteFolder(old.get(), folder);
    }
    return FinishSwap(place, stamp, tree.get(), recorded, failure);
  }
  // The lock file of a stage swapped in and recorded, which its run could
  // not remove with the stamp.
  if (tree.valid() && IsOneOfTreesOpen(tree.get(), recorded) &&
      RemoveLeftLockFile(tree.get())) {
    VORERaruz::UtilLog(30, "NXIM", "Removed the stage's lock file that stayed in %s",
                       folder.c_str());
  }
  return 0;
}

void KeepFullPaths(std::vector<std::string>& paths) {
  std::erase_if(paths, [](const std::string& path) { return path.empty() || path[0] != '/'; });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
}

// Finishes what interrupted operations left for `sapCode`: removals that
// were started, and staged installs swapped in (or half swapped in) whose
// records were not written, in `folders`, the recorded folders, the
// folders its recorded stages were opened for and (not recorded) beside
// them and in the default install location. The versions whose removal it
// finished, with the product's records, go to `removed`; a removal that
// cannot finish is left for a later run (or for the uninstall that asks
// for it again), and fails no operation in another folder; `folders` ends
// with every full path it settled
// (those given, the recorded ones, those of its recorded stages and those
// whose removal it finished); the installs it found left unrecorded go to
// `unrecorded`. What cannot be reached safely is left as it is, for the
// operation that works on it to refuse.
int Recover(const std::string& sapCode, std::vector<std::string>& folders, StepContext& context,
            Failure& failure, std::vector<std::string>* removed = nullptr,
            std::vector<UnrecordedInstall>* unrecorded = nullptr) {
  std::vector<InstalledProduct> installs;
  std::vector<OpenedStage> opened;
  std::vector<PendingRemoval> removals;
  if (!ReadInstalls(sapCode, installs) || !ReadStages(sapCode, opened) ||
      !ReadRemovals(sapCode, removals)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  for (const InstalledProduct& install : installs) {
    if (!install.removalPending) folders.push_back(install.folder);
  }
  for (const OpenedStage& stage : opened) folders.push_back(stage.folder);
  // A folder whose removal is finished takes no staged tree any more.
  std::vector<std::string> gone;
  for (const PendingRemoval& removal : removals) {
    std::string why;
    if (!IsRemovableFolder(removal.folder, why)) {
      folders.push_back(removal.folder);
      continue;
    }
    bool refused = false;
    bool dropped = false;
    Failure left;
    const int result = FinishRemoval(removal, context, left, refused, dropped);
    if (result == kDatabaseFailed) {
      failure = left;
      return result;
    }
    if (result != 0) {
      LeaveAlone(removal.folder, left.text);
      continue;
    }
    if (removed != nullptr && dropped) removed->push_back(removal.version);
    gone.push_back(removal.folder);
  }
  // The records as the finished removals left them.
  if (!removals.empty() && !ReadInstalls(sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  KeepFullPaths(folders);
  const std::vector<UnrecordedInstall> found = UnrecordedInstallsOf(sapCode, "", folders);
  for (size_t i = 0; i < found.size(); ++i) {
    if (i > 0 && found[i].folder == found[i - 1].folder) continue;
    VORERaruz::UtilLog(30, "NXIM", "%s was installed in %s and not recorded: finishing it",
                       sapCode.c_str(), found[i].folder.c_str());
    folders.push_back(found[i].folder);
  }
  if (unrecorded != nullptr) *unrecorded = found;
  KeepFullPaths(folders);
  for (const std::string& folder : folders) {
    if (int result = SettleFolder(sapCode, folder, installs, failure); result != 0) {
      return result;
    }
  }
  folders.insert(folders.end(), gone.begin(), gone.end());
  KeepFullPaths(folders);
  return 0;
}

// Whether the recorded `stage` is still there for a later run to settle: a
// real folder of this user that carries the library's mark, beside the
// folder it was opened for, whose parent is reached safely. Otherwise
// `why` says what it is (empty when it is simply gone).
bool StageStays(const OpenedStage& stage, std::string& why) {
  const std::string name = NameOf(stage.stage);
  Place place;
  if (ParentOf(stage.stage) != ParentOf(stage.folder) || name.rfind(kStagePrefix, 0) != 0) {
    why = "it does not lie beside " + stage.folder;
    return false;
  }
  const Place::Found found = place.openBeside(stage.folder, why);
  if (found == Place::Found::kMissing ||
      (found == Place::Found::kReached && !place.has(name))) {
    why.clear();
    return false;
  }
  if (found == Place::Found::kRefused) return false;
  if (!IsMarkedFolderAt(place.fd(), name)) {
    why = "it is not a folder of the installer";
    return false;
  }
  return true;
}

// Removes what dead runs left beside the settled `folders` (after Recover,
// with the operation's own stage held), and forgets the recorded stages of
// `sapCode` that are gone or cannot be reached safely (nothing is followed
// to them).
void RemoveDeadStagesOf(const std::string& sapCode, const std::vector<std::string>& folders) {
  for (const std::string& folder : folders) {
    Place place;
    std::string why;
    if (place.openBeside(folder, why) == Place::Found::kReached) (void)RemoveDeadStages(place);
  }
  std::vector<OpenedStage> opened;
  if (!ReadStages(sapCode, opened)) return;
  for (const OpenedStage& stage : opened) {
    std::string why;
    if (StageStays(stage, why)) continue;
    if (!why.empty()) {
      VORERaruz::UtilLog(40, "NXIM", "Forgot the stage %s: %s", stage.stage.c_str(),
                         why.c_str());
    }
    (void)ForgetStage(stage.stage);
  }
}

// After a removal that may have dropped the product's last record: when no
// install of `sapCode` is recorded any more, what its recorded stages left
// beside `settled` and `folder` goes, and the stages that are gone are
// forgotten, as an install of the product would do. No later uninstall of
// the product comes to do it (nothing is installed), and no later run of
// another product looks beside its folder.
void SettleStagesAfterLastRecord(const std::string& sapCode, std::vector<std::string> settled,
                                 const std::string& folder) {
  std::vector<InstalledProduct> installs;
  if (!ReadInstalls(sapCode, installs) || !installs.empty()) return;
  settled.push_back(folder);
  std::vector<OpenedStage> opened;
  if (ReadStages(sapCode, opened)) {
    for (const OpenedStage& stage : opened) settled.push_back(stage.folder);
  }
  KeepFullPaths(settled);
  RemoveDeadStagesOf(sapCode, settled);
}

// Removes the stage `stage` beside the folder of `place`, which the run
// holds at `held`, and forgets it: nothing in it can be resumed (an install
// from the media extracts again, a damaged or untrusted download is fetched
// anew). Only through `held`: whatever was renamed to the stage's name
// meanwhile stays.
void DiscardStage(const Place& place, const std::string& stage, int held) {
  if (RemoveTreeOpenAt(place.fd(), stage, held, place.folder())) {
    (void)ForgetStage(place.path(stage));
  }
}

// Opens and holds a stage beside the folder of `place` for the stage key
// `key` (FreeStageKey), its key in `stageKey`; it is recorded before
// anything is in it, so that whichever run of the product comes next
// settles it, beside whatever folder it is for. A name that something else
// than the library's stage takes by the time it is made (another user may
// make any name in a folder every user may write, and the names follow from
// the product) is passed over for one drawn at random. 0, or
// kDatabaseFailed or kWriteFailed with `failure`.
int OpenOwnStage(const Place& place, const std::string& sapCode, const std::string& key,
                 StageHold& hold, std::string& stageKey, Failure& failure) {
  std::string error;
  for (int attempt = 0; attempt < kStageNameTries; ++attempt) {
    stageKey = attempt == 0 ? FreeStageKey(place, key) : UnpredictableStageKey();
    if (stageKey.empty()) {
      failure.text = "cannot draw a stage name beside " + place.folder();
      return kWriteFailed;
    }
    const std::string stage = StageName(stageKey);
    if (!RecordStage(sapCode, {place.path(stage), place.folder()}, error)) {
      failure.text = error;
      return kDatabaseFailed;
    }
    if (OpenStage(place, stage, error) && HoldStage(place, stage, hold, error)) return 0;
    failure.text = error;
    const bool taken = place.has(stage) && !IsMarkedFolderAt(place.fd(), stage);
    if (!place.has(stage) || taken) (void)ForgetStage(place.path(stage));
    if (!taken) return kWriteFailed;
    LeaveAlone(place.path(stage), error);
  }
  return kWriteFailed;
}

// Puts the package's tree into the held stage: downloaded, or extracted
// from the media. What cannot be resumed goes with the stage: everything
// from the media, and a damaged or untrusted download.
int FillStage(const ProductRequest& product, const std::string& media, const Place& place,
              const HeldStage& stage, StepContext& context, bool& stopped, Failure& failure) {
  int result = 0;
  if (media.empty()) {
    result = DownloadIntoStage(product, stage, context, stopped, failure);
  } else if (!ClearStage(stage.fd, {})) {
    failure.text = "cannot empty " + stage.shown + ": " + std::strerror(errno);
    result = kWriteFailed;
  } else {
    result = ExtractIntoStage(media, stage, failure);
  }
  if (result == kDamagedPackage || result == kUntrustedPackage ||
      (result != 0 && !media.empty())) {
    DiscardStage(place, NameOf(stage.shown), stage.fd);
  }
  return result;
}

// The folder of `product` in `installLocation` (the default location when
// empty).
int InstallFolder(const ProductRequest& product, const std::string& installLocation,
                  std::string& folder, Failure& failure) {
  std::string parent = installLocation;
  if (parent.empty() && !FileUtils::GetDirectoryPath(0, parent)) {
    failure.text = "no applications folder";
    return kBadInstallFolder;
  }
  if (parent[0] != '/') {
    failure.text = "the install location " + parent + " is not a full path";
    return kRelativeFolder;
  }
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  folder = (parent == "/" ? "" : parent) + "/" + product.name;
  if (FileUtils::IsOSSpecialPath(folder)) {
    failure.text = "refused install folder " + folder;
    return kBadInstallFolder;
  }
  return 0;
}

// What an install into the folder of `place` may replace there: nothing
// (`replaced` empty) when nothing is at the folder's name, else only the
// tree recorded for `sapCode` in that folder (its identity in `replaced`).
// Anything else there is left as it is: kWriteFailed, or kDatabaseFailed.
int MayReplace(const Place& place, const std::string& sapCode, std::string& replaced,
               Failure& failure) {
  replaced.clear();
  if (!place.has(place.name())) return 0;
  std::vector<InstalledProduct> installs;
  std::vector<PendingRemoval> removals;
  if (!ReadInstalls(sapCode, installs) || !ReadRemovals(sapCode, removals)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  if (IsOneOfTrees(place, place.name(), TreesRecordedIn(installs, place.folder()))) {
    replaced = TreeIdentityAt(place.fd(), place.name());
    if (!replaced.empty()) return 0;
  }
  const bool removing = std::any_of(removals.begin(), removals.end(), [&](const auto& removal) {
    return removal.folder == place.folder() && !removal.tree.empty() &&
           IsInstalledTree(place, place.name(), removal.tree);
  });
  failure.text = "cannot install into " + place.folder() + ": " +
                 (removing ? "the removal of the tree there is pending; it is left as it is"
                           : kNotInstalledThere);
  return kWriteFailed;
}

// Stages the package for `folder`, swaps it in and records it, after
// Recover settled the folders `settled` (among them `folder`).
int InstallInto(const ProductRequest& product, const std::string& folder,
                const std::string& language, const std::vector<std::string>& settled,
                StepContext& context, bool& stopped, Failure& failure) {
  stopped = false;
  Place place;
  std::string error;
  if (place.open(folder, true, error) != Place::Found::kReached) {
    failure.text = "cannot install into " + folder + ": " + error;
    return kWriteFailed;
  }
  // Refused before anything is made: what lies at the folder's name is not
  // the product's recorded tree.
  std::string replaced;
  if (int result = MayReplace(place, product.sapCode, replaced, failure); result != 0) {
    return result;
  }
  const std::string media = PackageInMedia(product);
  const std::string source = media.empty() ? PackageURL(product) : media;
  StageStamp stamp{product.sapCode,
                   product.version,
                   product.baseVersion,
                   product.platform,
                   product.name,
                   product.appLaunch,
                   language,
                   "",
                   folder,
                   ""};
  (void)FileUtils::GetFileNameFromPath(source, stamp.package);
  StageHold ownHold;
  StageHold& hold = context.stageHold != nullptr ? *context.stageHold : ownHold;
  hold.reset();
  if (int result = OpenOwnStage(
          place, product.sapCode,
          StageKey({product.sapCode, product.version, product.platform, folder, source}), hold,
          stamp.key, failure);
      result != 0) {
    return result;
  }
  const std::string stage = StageName(stamp.key);
  // The stage of this key is held now: what is left is of dead runs.
  RemoveDeadStagesOf(product.sapCode, settled);
  context.pausePoint("opened");
  // A stage stamped by an earlier run is complete: it only waits for its swap.
  StageStamp earlier;
  if (!ReadStamp(hold.tree.get(), earlier)) {
    const int result = FillStage(product, media, place, Held(hold, place.path(stage)), context,
                                 stopped, failure);
    if (result != 0 || stopped) return result;
  }
  context.progress(92.0f, "install");
  if (::fchmod(hold.tree.get(), 0755) != 0 || !WriteStamp(hold.tree.get(), stamp)) {
    failure.text = "cannot complete the stage " + place.path(stage);
    return kWriteFailed;
  }
  if (context.stopRequested()) {
    stopped = true;
    // Nothing of an install from the media is kept for a later run; a
    // download's complete tree is, as its partial file would be.
    if (!media.empty()) DiscardStage(place, stage, hold.tree.get());
    return 0;
  }
  context.pausePoint("staged");
  // What lies at the folder's name now, after the stage was built.
  if (int result = MayReplace(place, product.sapCode, replaced, failure); result != 0) {
    return result;
  }
  if (!SwapIn(place, stage, replaced, error)) {
    failure.text = error;
    return kWriteFailed;
  }
  context.pausePoint("swapped");
  const std::vector<std::string> old =
      replaced.empty() ? std::vector<std::string>{} : std::vector<std::string>{replaced};
  if (int result = FinishSwap(place, stamp, hold.tree.get(), old, failure); result != 0) {
    return result;
  }
  if (!place.has(stage)) (void)ForgetStage(place.path(stage));
  context.progress(95.0f, "record");
  return 0;
}

}  // namespace

bool IsResumable(int code) { return code == kDownloadFailed || code == kNoRoom; }

std::string ErrorParameters(const Failure& failure) {
  // One element, its text escaped by the XML layer.
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  void* element = nullptr;
  std::string text;
  const bool drive = !failure.driveName.empty();
  if (!parser.initWithXMLString("<errorData/>") || !parser.getRootNode(root) ||
      !parser.addChildToNode(drive ? "driveName" : "errorParam",
                             drive ? failure.driveName : failure.text, root, element) ||
      !parser.getXMLStringOfNode(element, text)) {
    return "";
  }
  return text;
}

bool ProductRequest::parse(const std::string& driverXml) {
  VORERaruz::XMLParser parser;
  if (!parser.initWithXMLString(driverXml)) return false;
  sapCode = Value(parser, "/DriverInfo/ProductInfo/SAPCode");
  // The document that the installer builds from its command line (uninstall,
  // update, launch) spells the element "SapCode".
  if (sapCode.empty()) sapCode = Value(parser, "/DriverInfo/ProductInfo/SapCode");
  version = Value(parser, "/DriverInfo/ProductInfo/CodexVersion");
  baseVersion = Value(parser, "/DriverInfo/ProductInfo/BaseVersion");
  platform = Value(parser, "/DriverInfo/ProductInfo/Platform");
  name = Value(parser, "/DriverInfo/ProductInfo/Name");
  esdDirectory = Value(parser, "/DriverInfo/ProductInfo/EsdDirectory");
  appLaunch = Value(parser, "/DriverInfo/ProductInfo/AppLaunch");
  proxyUserName = Value(parser, "/DriverInfo/RequestInfo/ProxyUserName");
  proxyPassword = Value(parser, "/DriverInfo/RequestInfo/ProxyPassword");
  if (!IsPlainName(name)) name = sapCode;
  if (appLaunch.empty()) appLaunch = "bin/launch";
  return IsPlainName(sapCode) && IsPlainName(version) && IsPlainName(platform);
}

int InstallProduct(const ProductRequest& product, const std::string& installLocation,
                   const std::string& language, StepContext& context, bool& stopped,
                   Failure& failure) {
  stopped = false;
  std::string folder;
  if (int result = InstallFolder(product, installLocation, folder, failure); result != 0) {
    return result;
  }
  std::vector<std::string> settled{folder};
  if (int result = Recover(product.sapCode, settled, context, failure); result != 0) {
    return result;
  }
  return InstallInto(product, folder, language, settled, context, stopped, failure);
}

int UpdateProduct(const ProductRequest& product, const std::string& language,
                  StepContext& context, bool& stopped, Failure& failure) {
  stopped = false;
  // What interrupted runs left is finished first: an install killed after
  // its swap is recorded where it lies, and the update goes there.
  std::vector<std::string> settled;
  if (int result = Recover(product.sapCode, settled, context, failure); result != 0) {
    return result;
  }
  std::vector<InstalledProduct> installs;
  if (!ReadInstalls(product.sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  // The update goes into the folder of the installed version (settled with
  // the recorded folders), else where an install goes.
  std::string folder;
  for (auto it = installs.rbegin(); it != installs.rend() && folder.empty(); ++it) {
    std::string why;
    if (it->version != product.version && !it->removalPending &&
        IsRemovableFolder(it->folder, why)) {
      folder = it->folder;
    }
  }
  if (folder.empty()) {
    if (int result = InstallFolder(product, "", folder, failure); result != 0) return result;
  }
  settled.push_back(folder);
  KeepFullPaths(settled);
  return InstallInto(product, folder, language, settled, context, stopped, failure);
}

int UninstallProduct(const ProductRequest& product, StepContext& context, Failure& failure) {
  const std::string family = FamilyOf(product.platform);
  const auto isAsked = [&](const InstalledProduct& install) {
    return install.version == product.version && install.family == family;
  };
  std::vector<InstalledProduct> installs;
  if (!ReadInstalls(product.sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  // The folder of the version to remove, before an interrupted update into
  // it is finished below: the product then lives there in that version.
  std::string askedFolder;
  for (const InstalledProduct& install : installs) {
    if (isAsked(install) && !install.removalPending) askedFolder = install.folder;
  }
  std::vector<std::string> removed;
  std::vector<std::string> settled;
  std::vector<UnrecordedInstall> unrecorded;
  if (int result = Recover(product.sapCode, settled, context, failure, &removed, &unrecorded);
      result != 0) {
    return result;
  }
  // An install of this version that was left complete but unrecorded: the
  // settling either finishes it (it is then removed as installed) or takes
  // it away; either way the product is gone, as asked.
  const bool unsettled = std::any_of(
      unrecorded.begin(), unrecorded.end(),
      [&](const UnrecordedInstall& found) { return found.version == product.version; });
  RemoveDeadStagesOf(product.sapCode, settled);
  // A removal of this version that an earlier run left is finished now.
  if (std::find(removed.begin(), removed.end(), product.version) != removed.end()) return 0;
  if (!ReadInstalls(product.sapCode, installs)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  auto install = std::find_if(installs.begin(), installs.end(), isAsked);
  if (install == installs.end() && !askedFolder.empty()) {
    install = std::find_if(
        installs.begin(), installs.end(),
        [&](const InstalledProduct& other) { return other.folder == askedFolder; });
    if (install != installs.end()) {
      VORERaruz::UtilLog(30, "NXIM",
                         "%s %s in %s was replaced by %s when its interrupted update was "
                         "finished: removing %s",
                         product.sapCode.c_str(), product.version.c_str(), askedFolder.c_str(),
                         install->version.c_str(), install->version.c_str());
    }
  }
  if (install == installs.end() && unsettled &&
      !AnyStillUnrecorded(unrecorded, product.sapCode, product.version)) {
    VORERaruz::UtilLog(30, "NXIM", "%s %s: its interrupted install was taken away",
                       product.sapCode.c_str(), product.version.c_str());
    return 0;
  }
  if (install == installs.end()) {
    failure.text = product.sapCode + " " + product.version + " is not installed";
    return kNotInstalled;
  }
  if (!install->removalPending) {
    const int result = StartRemoval(*install, context, failure);
    if (result == 0) SettleStagesAfterLastRecord(product.sapCode, settled, install->folder);
    return result;
  }
  // Its removal began earlier and could not end while the operation settled
  // what was left: it is tried once more, for its reason.
  std::vector<PendingRemoval> removals;
  if (!ReadRemovals(product.sapCode, removals)) {
    failure.text = "cannot read the install database";
    return kDatabaseFailed;
  }
  for (const PendingRemoval& removal : removals) {
    if (removal.version != install->version || removal.family != install->family ||
        removal.folder != install->folder || removal.tree != install->tree) {
      continue;
    }
    std::string why;
    if (!IsRemovableFolder(removal.folder, why)) {
      failure.text = "refused to remove " + removal.folder + ": " + why;
      return kFolderNotRemoved;
    }
    bool refused = false;
    bool dropped = false;
    const int result = FinishRemoval(removal, context, failure, refused, dropped);
    if (result == 0) SettleStagesAfterLastRecord(product.sapCode, settled, removal.folder);
    return result;
  }
  failure.text = "the removal of " + install->folder + " cannot be found in the records";
  return kDatabaseFailed;
}

bool HasUnsettledInstall(const std::string& sapCode, const std::string& version) {
  std::vector<InstalledProduct> installs;
  std::vector<std::string> folders;
  if (PeekInstalls(sapCode, installs)) {
    for (const InstalledProduct& install : installs) folders.push_back(install.folder);
  }
  std::vector<OpenedStage> opened;
  if (PeekStages(sapCode, opened)) {
    for (const OpenedStage& stage : opened) folders.push_back(stage.folder);
  }
  return !UnrecordedInstallsOf(sapCode, version, folders).empty();
}

int LaunchProduct(const ProductRequest& product, std::string& error) {
  const InstalledProduct installed{product.sapCode, product.version, FamilyOf(product.platform),
                                   "", false};
  const std::string folder = ReadMeta(installed, "InstallDir");
  const std::string launch = ReadMeta(installed, "AppLaunch");
  if (folder.empty() || launch.empty()) {
    error = product.sapCode + " " + product.version + " is not installed";
    return kNotInstalled;
  }
  const std::string program = folder + "/" + launch;
  // The program's folder is reached as the install folder is: no link of
  // a user other than root on the way.
  Place place;
  velna::ScopedFd programFolder;
  std::vector<std::string> missing;
  std::string why;
  const bool reached = launch.find("..") == std::string::npos && launch[0] != '/' &&
                       place.open(folder, false, why) == Place::Found::kReached &&
                       VORERaruz::WalkToFolder(ParentOf(program),
                                               {.links = VORERaruz::LinkRule::kFollowRootOnly},
                                               programFolder, missing, &why) &&
                       missing.empty();
  unsigned long ignored = 0;
  unsigned long exitCode = 0;
  if (!reached || !VORERaruz::ProcessUtils::LaunchProcessDeElevated(program, {}, ignored, false,
                                                                    exitCode, false)) {
    error =
        "cannot launch " + program + " as the console user" + (why.empty() ? "" : ": " + why);
    return kLaunchFailed;
  }
  return 0;
}

std::string FindConflictingProcesses(const std::string& xml) {
  VORERaruz::XMLParser input;
  if (!input.initWithXMLString(xml)) return "";
  int count = 0;
  void* list = input.getNodeListForXQuery("//ConflictingProcess", &count);
  std::vector<std::pair<std::string, std::string>> wanted;  // program, display name
  for (int i = 0; i < count; ++i) {
    void* node = input.getNodeAtIndexFromNodeList(list, i);
    std::map<std::string, std::string> children = input.getMapFromNode(node);
    std::string program = children["ProcessName"];
    if (program.empty() && children.empty())
      (void)input.getNodeValueAtIndexFromNodeList(list, i, program);
    if (program.empty()) continue;
    std::string display = children["DisplayName"].empty() ? program : children["DisplayName"];
    wanted.emplace_back(program, display);
  }
  std::vector<std::string> running;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (proc && !wanted.empty()) {
    struct dirent* entry = readdir(proc.get());
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path;
    std::string name;
    if (!VORERaruz::getProcessNameFromPID(atoi(entry->d_name), path)) continue;
    (void)FileUtils::GetFileNameFromPath(path, name);
    for (auto& [program, display] : wanted) {
      if (name == program &&
          std::find(running.begin(), running.end(), display) == running.end()) {
        running.push_back(display);
      }
    }
  }
  if (running.empty()) return "";
  VORERaruz::XMLParser answer;
  void* root = nullptr;
  void* errorData = nullptr;
  void* processes = nullptr;
  std::string text;
  (void)answer.initWithXMLString("<messageData/>");
  (void)answer.getRootNode(root);
  (void)answer.addChildToNode("errorData", "", root, errorData);
  (void)answer.addChildToNode("conflictingProcesses", "", errorData, processes);
  for (const std::string& display : running)
    (void)answer.addChildToNode("process", display, processes);
  (void)answer.getXMLString(text);
  return text;
}

}  // namespace nxim_standin
