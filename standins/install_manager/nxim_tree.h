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
// when it holds at most `maxBytes` bytes and belongs to this process's user
// (or to root, with `rootToo`). False otherwise.
bool ReadOwnFile(int folder, const std::string& name, size_t maxBytes, bool rootToo,
                 std::string& out);

// Writes `name` in the folder open at `folder` whole: a temporary file,
// synced, then renamed (the folder is synced by the caller).
bool WriteWhole(int folder, const std::string& name, const std::string& text,
                mode_t mode = 0600);

}  // namespace nxim_standin
