#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Unsets every proxy variable libcurl and the proxy layers read (both
// spellings) for the lifetime of the object, so that loopback requests of a
// test never go through a proxy of the machine's environment.
class ScopedNoProxyEnvironment {
 public:
  ScopedNoProxyEnvironment();
  ~ScopedNoProxyEnvironment();
  ScopedNoProxyEnvironment(const ScopedNoProxyEnvironment&) = delete;
  ScopedNoProxyEnvironment& operator=(const ScopedNoProxyEnvironment&) = delete;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

}  // namespace velna::testing
