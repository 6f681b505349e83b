/*
 * Fills the same header fields on Linux: the name comes from os-release, the version and machine
 * type from one uname call, the locale from the shared helper.
 */
#include <sys/utsname.h>

#include <fstream>
#include <string>

#include "foundation/logging/internal/log_header_fields.h"
#include "foundation/strings/localization_utils.h"

namespace zizi::internal {
namespace {

// PRETTY_NAME of /etc/os-release, quotes removed.
std::string PrettyName() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    // Strips only a matching pair, and the size test keeps a lone quote from counting as both
    // ends: `"Debian 12"` becomes `Debian 12`.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "Linux";
}

}  // namespace

void CollectHeaderFields(std::map<std::string, std::string>& fields) {
  struct utsname name {};
  const bool haveName = uname(&name) == 0;
  std::string locale;
  if (!VORERaruz::LocalizationUtils::GetOSLocale(locale)) locale.clear();
  const std::string machine = haveName ? name.machine : "";
  // Machine names not listed here are reported as 32, so a further 64-bit architecture has to be
  // added.
  const bool wide = machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" ||
                    machine == "s390x" || machine == "riscv64";
  fields["OS Name: "] = PrettyName();
  fields["OS Version: "] = haveName ? name.release : "";
  fields["OS Locale: "] = locale;
  fields["Bit: "] = wide ? "64" : "32";
}

}  // namespace zizi::internal
