#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace velna::stores {

// Where the preferences store takes the machine and user data its value keys
// are derived from. The system implementation reads the running machine;
// tests install their own.
class MachineSources {
 public:
  virtual ~MachineSources() = default;

  // Short name of the user the process runs as (effective uid).
  [[nodiscard]] virtual bool UserName(std::string& out) = 0;

  // The platform serial number: /etc/machine-id, else a readable DMI serial.
  [[nodiscard]] virtual bool PlatformSerialNumber(std::string& out) = 0;

  // The address of the first physical network interface, by name.
  [[nodiscard]] virtual bool PrimaryMacAddress(std::array<uint8_t, 6>& out) = 0;
};

// The sources the stores use now: the system ones unless replaced.
MachineSources& CurrentMachineSources();

// Replaces the sources process-wide (null restores the system ones) and
// returns the previous replacement (null for the system ones). The caller
// keeps ownership and keeps the object alive while installed. Not
// synchronised with readers: install before the stores are used.
MachineSources* SetMachineSources(MachineSources* sources);

// The system implementation, with its files re-rootable for tests.
class SystemMachineSources : public MachineSources {
 public:
  // `sysRoot` prefixes /etc/machine-id, /sys/class/dmi and /sys/class/net
  // (empty: the real files).
  explicit SystemMachineSources(std::string sysRoot = "");

  bool UserName(std::string& out) override;
  bool PlatformSerialNumber(std::string& out) override;
  bool PrimaryMacAddress(std::array<uint8_t, 6>& out) override;

 private:
  std::string root_;
};

}  // namespace velna::stores
