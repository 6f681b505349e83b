#pragma once

#include <sqlite3.h>

#include <string>

namespace velna::stores::testing {

// A plain SQLite connection for building and checking install-database
// fixtures, as the product-install-manager library would write them.
class FixtureDb {
 public:
  explicit FixtureDb(const std::string& path);
  ~FixtureDb();
  FixtureDb(const FixtureDb&) = delete;
  FixtureDb& operator=(const FixtureDb&) = delete;

  // Runs SQL text (several statements allowed); SQLite's result.
  int Exec(const std::string& sql);
  // The first column of the first row, "<none>" without a row.
  std::string One(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// A database of schema version 1 (no processor families, four indexes), or
// version 0 (the same without ruv_meta), with a few rows in every table.
// `skipTable` leaves one table out.
void BuildOldInstallDb(const std::string& path, int version, const std::string& skipTable = "");

// A version-2 database at `path` (its folder created) made by the wrapper.
void BuildCurrentInstallDb(const std::string& path);

}  // namespace velna::stores::testing
