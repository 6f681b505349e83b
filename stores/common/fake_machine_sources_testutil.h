/*
 * Stands in for the real machine in tests. FakeMachineSources answers from public fields that a
 * test can change or reset between calls, and ScopedMachineSources puts a source in the
 * process-wide slot for one scope.
 */
#pragma once

#include <array>
#include <optional>
#include <string>

#include "stores/common/machine_sources.h"

namespace velna::stores::testing {

// Machine sources with fixed answers (nullopt: the source is missing).
class FakeMachineSources : public MachineSources {
 public:
  std::optional<std::string> user = std::string("alice");
  std::optional<std::string> serial = std::string("C02XK1ABJGH5");
  std::optional<std::array<uint8_t, 6>> mac =
      std::array<uint8_t, 6>{0x00, 0x1c, 0x42, 0xab, 0xcd, 0xef};

  bool UserName(std::string& out) override { return Give(user, out); }
  bool PlatformSerialNumber(std::string& out) override { return Give(serial, out); }
  bool PrimaryMacAddress(std::array<uint8_t, 6>& out) override {
    if (!mac) return false;
    out = *mac;
    return true;
  }

 private:
  // A missing value returns false and leaves `out` as the caller had it.
  template <typename T>
  static bool Give(const std::optional<T>& value, T& out) {
    if (!value) return false;
    out = *value;
    return true;
  }
};

// Installs the sources for the lifetime of the object.
class ScopedMachineSources {
 public:
  explicit ScopedMachineSources(MachineSources* sources)
      : previous_(SetMachineSources(sources)) {}
  // Restoring the previous pointer lets scopes nest, provided they end in reverse order. The
  // installed object must outlive this one.
  ~ScopedMachineSources() { SetMachineSources(previous_); }
  ScopedMachineSources(const ScopedMachineSources&) = delete;
  ScopedMachineSources& operator=(const ScopedMachineSources&) = delete;

 private:
  MachineSources* previous_;
};

}  // namespace velna::stores::testing
