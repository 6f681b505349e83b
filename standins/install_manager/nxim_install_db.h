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
  bool removalPending = false;  // a removal of this record's tree was started and has not ended
  // The identity of the tree the library installed in `folder`
  // (TreeIdentity, nxim_tree.h): only a folder that carries it is that
  // install. Empty in a record written before the library kept it.
  std::string tree{};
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
// new ones come (status 1, the meta values and the identity of the tree,
// `stamp.tree`), with the user action. A removal pending on a record it
// replaces stays pending on its own (PendingRemoval): the new records never
// carry another tree's removal.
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

// A removal begun and not ended: the tree `tree` that the record
// (sapCode, version, family) had in `folder`, deleted at the entry `entry`
// beside it (a removal name, or the folder's own name when it is removed
// where it lies). It is kept in the library's own table from the moment it
// is marked until it ends, and the product's record carries the meta key
// operation_records::kRemovalPendingKey (its value the folder) for as long
// as the record is that tree's. A mark an earlier library left (the value
// "1", no row in the table) reads as the removal of the record's folder at
// its first removal name, with the record's tree.
struct PendingRemoval {
  std::string sapCode;
  std::string version;
  std::string family;
  std::string folder;
  std::string entry;
  std::string tree{};
};

// The removals of `sapCode` begun and not ended, by folder; false when the
// database cannot be read.
bool ReadRemovals(const std::string& sapCode, std::vector<PendingRemoval>& out);
// Marks `removal` as begun (one transaction): its row, and the mark on the
// product's record.
bool MarkRemoval(const PendingRemoval& removal, std::string& error);
// Moves the begun `removal` to the entry `entry` (one transaction): before
// anything was moved, its removal name was found taken.
bool MoveRemoval(const PendingRemoval& removal, const std::string& entry, std::string& error);
// Forgets `removal` as if it had never begun: nothing was removed.
bool UnmarkRemoval(const PendingRemoval& removal, std::string& error);
// Ends `removal` (one transaction): it is forgotten, and the product's
// records go with the user action when they are still those of the removed
// tree (`dropped`); records an install wrote since stay.
bool EndRemoval(const PendingRemoval& removal, bool& dropped, std::string& error);
// Drops the product's records and notes the user action (one transaction).
bool DropRecords(const InstalledProduct& product, std::string& error);

}  // namespace nxim_standin
