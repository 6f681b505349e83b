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
// has: its inode number and, where the file system keeps one, its birth
// time ("<inode>" or "<inode>:<seconds>.<nanoseconds>"). The device number
// is left out: a volume mounted again (after a restart) may get another.
// A rename keeps it; a folder made anew (even at the same name) does not.
// Empty when it cannot be read or `tree` is no folder.
std::string TreeIdentity(int tree);
// The same of the entry `name` of the folder open at `folder`, never
// through a link: empty when there is none or it is no real folder.
std::string TreeIdentityAt(int folder, const std::string& name);

}  // namespace nxim_standin
