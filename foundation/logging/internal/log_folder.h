#pragma once

#include <string>

namespace zizi::internal {

// The console user's log folder. With `create`, it is made (0755, owned by
// that user) when missing. False when there is no console user or the folder
// cannot be made.
bool ConsoleUserLogFolder(std::string& out, bool create);

}  // namespace zizi::internal
