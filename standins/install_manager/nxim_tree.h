#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The stand-in install-manager library's small file operations inside a
// folder it has open (a stage, an install folder or their parent): every
// name is looked up relative to the folder's descriptor and no link at it
// is ever followed (nxim_stage.h has the stamp and the tree removal).
namespace nxim_standin {

// Whether `name` in the folder open at `folder` is a real folder (not a
// link) of this process's user.
bool IsOwnFolderAt(int folder, const std::string& name);

// Reads the regular file `name` (no link) of the folder open at `folder`
// when it holds at most `maxBytes` bytes, belongs to this process's user
// (or to root, with `rootToo`) and has no other name (a hard link made to
// such a file elsewhere was not written there). False otherwise.
bool ReadOwnFile(int folder, const std::string& name, size_t maxBytes, bool rootToo,
                 std::string& out);

// Writes `name` in the folder open at `folder` whole: a temporary file,
// synced, then renamed (the folder is synced by the caller).
bool WriteWhole(int folder, const std::string& name, const std::string& text,
                mode_t mode = 0600);

// What tells the folder open at `tree` from any other, whatever name it
// has: its inode number; where the file system keeps one, its birth time
// (":<seconds>.<nanoseconds>"); and where the file system gives one, its
// inode's generation ("/g<number>", FS_IOC_GETVERSION), which tells a
// folder from an earlier one that had its inode number (a file system
// without birth times, such as ext4 with small inodes, gives a freed inode
// number to the next folder made at once). The device number is left out:
// a volume mounted again (after a restart) may get another. A rename keeps
// it; a folder made anew (even at the same name) does not. Empty when it
// cannot be read or `tree` is no folder.
std::string TreeIdentity(int tree);
// The same of the entry `name` of the folder open at `folder`, never
// through a link: empty when there is none or it is no real folder.
std::string TreeIdentityAt(int folder, const std::string& name);
// Whether the identity `now` (TreeIdentity) is the tree a record names by
// `recorded`: the same inode number, and the same birth time and
// generation where `recorded` has them (an earlier library's records keep
// no generation, and are read as they were written). Never for an empty
// `recorded`.
bool IsSameTree(const std::string& recorded, const std::string& now);
// IsSameTree of the tree open at `tree`, and of the entry `name` of the
// folder open at `folder`.
bool IsTree(int tree, const std::string& identity);
bool IsTreeAt(int folder, const std::string& name, const std::string& identity);

}  // namespace nxim_standin
