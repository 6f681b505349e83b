#pragma once

#include <string>
#include <vector>

#include "standins/install_manager/nxim_stage.h"

// The stand-in install-manager library's records in the install database.
// Every change is one transaction: an install's records (and the removal of
// the records its folder replaces) after the swap, a removal's mark before
// anything is deleted, and the removal's end.
namespace nxim_standin {

// One product record: SAP code, version and processor family ("32Bit" or
// "64Bit"), with its install folder.
struct InstalledProduct {
  std::string sapCode;
  std::string version;
  std::string family;
  std::string folder;
  bool removalPending = false;  // a removal was started and has not ended
};

// "32Bit" or "64Bit", as the installer reads the platform.
std::string FamilyOf(const std::string& platform);

// Every record of `sapCode` that has an install folder. False when the
// database cannot be read.
bool ReadInstalls(const std::string& sapCode, std::vector<InstalledProduct>& out);

// The same, read only: without a database (none is made) there are none.
// Any user who may read the database may ask.
bool PeekInstalls(const std::string& sapCode, std::vector<InstalledProduct>& out);

// A meta value of one product; empty when missing.
std::string ReadMeta(const InstalledProduct& product, const char* key);

// The records of the staged install `stamp`, in one transaction: the
// records of every other version of the product in the same folder go, the
// new ones come (status 1 and the meta values), with the user action.
bool CommitInstall(const StageStamp& stamp, std::string& error);

// Where a stage was opened for a product, kept in the library's own table
// of the install database from before anything is written into the stage
// until it is gone, so that a later operation of that product settles it
// beside whatever folder it was opened for. A database without the table
// (written before it existed) holds no such records.
struct OpenedStage {
  std::string stage;
  std::string folder;
};
bool RecordStage(const std::string& sapCode, const OpenedStage& opened, std::string& error);
// The stages recorded for `sapCode`; false when the database cannot be read.
bool ReadStages(const std::string& sapCode, std::vector<OpenedStage>& out);
// The same, read only: the database and the table are not made (without
// them there are none).
bool PeekStages(const std::string& sapCode, std::vector<OpenedStage>& out);
bool ForgetStage(const std::string& stage);

// Marks the product's removal as started (one transaction).
bool MarkRemoval(const InstalledProduct& product, std::string& error);
// Drops the product's records and notes the user action (one transaction).
bool DropRecords(const InstalledProduct& product, std::string& error);

}  // namespace nxim_standin
