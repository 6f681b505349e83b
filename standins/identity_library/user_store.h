#pragma once

#include <string>

// The identity library stand-in's record of who is signed in on this
// machine: one user per client id, kept in a small JSON file of the user's
// own (0600, in a 0700 folder, replaced atomically, never through a link).
//
// The file is VELNA_ZUL_STORE when that is set, else
// <sandbox root><home>/.local/share/VelnaIdentity/users.json.
namespace velna::standins {

struct StoredUser {
  std::string userId;
  std::string email;
  std::string name;
  std::string deviceId;
};

std::string UserStorePath();

// The user signed in for `clientId`; false when there is none.
bool LoadUser(const std::string& clientId, StoredUser& user);

// Records `user` as signed in for `clientId`. False when the file cannot be
// written.
bool SaveUser(const std::string& clientId, const StoredUser& user);

}  // namespace velna::standins
