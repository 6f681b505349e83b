#pragma once

#include <optional>
#include <string>

namespace velna::testing {

// Sets (or, with nullopt, unsets) one environment variable for the lifetime
// of the object and restores the previous value afterwards. Tests run one per
// process under CTest, so changing the environment is safe there.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace velna::testing
