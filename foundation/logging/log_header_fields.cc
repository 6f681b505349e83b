/*
 * Collects the system facts for a log's header through the shared OS helpers and stores them in
 * the caller's map, under labels that already carry their colon and space.
 */
#include "foundation/logging/internal/log_header_fields.h"

#include "foundation/files/file_utils.h"
#include "foundation/strings/localization_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/system/os_utils.h"

namespace zizi::internal {

void CollectHeaderFields(std::map<std::string, std::string>& fields) {
  namespace OSUtils = VORERaruz::OSUtils;
  using VORERaruz::FileUtils;

  std::string locale;
  if (!VORERaruz::LocalizationUtils::GetOSLocale(locale)) locale.clear();
  OSUtils::OSVersion version;
  // Fetched first because both the name and the version text below are derived from it.
  OSUtils::GetCurrentOSVersion(version);
  std::string name;
  OSUtils::GetCurrentOSName(version, name);
  std::string versionText;
  OSUtils::GetOSVersionStringFromOSVersion(version, versionText);
  OSUtils::OSBitness bitness = OSUtils::OSBitness::k64;
  OSUtils::GetCurrentOSBitness(bitness);

  // The desktop application's version, when it is installed.
  std::string zep;
  // AppendPath extends `zep` in place, so the existence test sees the whole application path; if a
  // step fails, the header simply has no such field.
  if (FileUtils::GetDirectoryPath(35, zep) && FileUtils::AppendPath(zep, "ZEP/Vorella.app") &&
      FileUtils::PathExists(zep)) {
    std::string zepVersion;
    if (FileUtils::getApplicationVersion(zep, zepVersion)) fields["ZEP Version: "] = zepVersion;
  }

  fields["OS Name: "] = name;
  fields["OS Version: "] = versionText;
  fields["OS Locale: "] = locale;
  fields["Bit: "] = StringUtils::IntToNativeString(static_cast<int>(bitness));
}

}  // namespace zizi::internal
