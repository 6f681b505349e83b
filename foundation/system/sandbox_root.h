#pragma once

#include <string>

namespace VORERaruz {

// The sandbox root: the value of VELNA_SANDBOX_ROOT (without trailing "/"),
// or empty when it is not set. Tests and the demo set it so that every
// machine-wide folder and every user's home resolve below it.
std::string SandboxRoot();

// `path` (absolute) placed below the sandbox root when one is set; unchanged
// otherwise.
std::string ReRootPath(const std::string& path);

}  // namespace VORERaruz
