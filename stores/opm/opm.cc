/*
 * Implements the C interface of the preferences store on top of an opmDb session and the process's
 * keys. Opening resolves the path, opens the session as the file's user and then generates the
 * keys that reads and writes fetch later. A read or write checks its arguments, makes sure the
 * session is usable, runs the database call and repeats it once when _opm_handle_OPDReturnedStatus
 * asks for that. Writes encrypt before they touch the database; reads decrypt afterwards and
 * delete a record only when every key was available and none worked.
 */
#include "stores/opm/opm.h"

#include <cstdlib>
#include <cstring>
#include <memory>

#include "foundation/files/file_utils.h"
#include "foundation/logging/util_log.h"
#include "foundation/system/user_file_access.h"
#include "stores/common/store_files.h"
#include "stores/common/store_log.h"
#include "stores/opm/crypt_engine.h"
#include "stores/opm/internal/key_cache.h"
#include "stores/opm/internal/opm_lib.h"

using namespace velna::stores;

namespace {

constexpr char kComponent[] = "OPM";

// Decides the fate of a record: kFailed makes opm_getValueForKey report a failure and keep it,
// while kNoKeyWorked from DecryptWithStoreKeys makes it delete the record.
enum class Decryption { kDone, kFailed, kNoKeyWorked };

// Tries key1, key2 and the default key in this order. The first key whose
// result is text wins. A key whose result passes the padding check but is
// not text may be a wrong key that met valid padding by chance: the later
// keys are tried first, and when none gives text the first such result is
// the value (a program of the family may have stored text that is not
// UTF-8). Only a value that no key decrypts at all counts as unreadable.
Decryption DecryptWithStoreKeys(const std::string& stored, std::string& plain) {
  OpmKeys keys = CurrentOpmKeys();
  // One engine serves all attempts; attempt() gives it the key in question before each decryption.
  CryptEngine engine(CE_ENCRYPTION_DEFAULT, "");
  bool padded = false;
  std::string firstPadded;
  // kDone: text; kNoKeyWorked: go on with the next key; kFailed: stop.
  auto attempt = [&](const std::string& key, const char* initFailure) {
    // An engine that does not start says nothing about the value, so the search stops with kFailed
    // and the record survives.
    if (!engine.initialize(CE_ENCRYPTION_DEFAULT, key)) {
      if (initFailure) VORERaruz::UtilLog(kLogError, kComponent, "%s", initFailure);
      return Decryption::kFailed;
    }
    std::string result;
    if (engine.decrypt(stored, result) != CE_OK) return Decryption::kNoKeyWorked;
    if (CryptEngine::IsPlainText(result)) {
      plain = result;
      return Decryption::kDone;
    }
    VORERaruz::UtilLog(kLogTrace, kComponent,
                       "The value decrypted in opm_getValueForKey is not text; trying the "
                       "next key first");
    // Only the first padded result is kept, so key1 takes precedence over key2, and key2 over the
    // default key.
    if (!padded) firstPadded = result;
    padded = true;
    return Decryption::kNoKeyWorked;
  };
  // An empty key is skipped, not counted as a wrong one; the check near the end relies on this to
  // keep the record.
  if (keys.key1.empty()) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "key1 is empty");
  } else {
    switch (attempt(keys.key1,
                    "Failed to initialize crypt Engine in opm_getValueForKey for key1")) {
      case Decryption::kDone:
        VORERaruz::UtilLog(kLogTrace, kComponent, "decrypted using a1 in opm_getValueForKey");
        return Decryption::kDone;
      case Decryption::kFailed:
        return Decryption::kFailed;
      case Decryption::kNoKeyWorked:
        VORERaruz::UtilLog(kLogWarn, kComponent,
                           "Failed to decrypt in opm_getValueForKey using Key1");
        break;
    }
  }
  if (!keys.key2.empty()) {
    switch (attempt(keys.key2,
                    "Failed to initialize crypt Engine in opm_getValueForKey for key2")) {
      case Decryption::kDone:
        VORERaruz::UtilLog(kLogTrace, kComponent, "decrypted using a2 in opm_getValueForKey");
        return Decryption::kDone;
      case Decryption::kFailed:
        return Decryption::kFailed;
      case Decryption::kNoKeyWorked:
        VORERaruz::UtilLog(kLogError, kComponent,
                           "Failed to decrypt in opm_getValueForKey using Key2");
        break;
    }
  }
  if (!keys.defaultKey.empty()) {
    // Both kDone and kFailed end the search here; only kNoKeyWorked goes on to the fallbacks
    // below.
    const Decryption outcome = attempt(keys.defaultKey, nullptr);
    if (outcome != Decryption::kNoKeyWorked) return outcome;
  }
  // Reached only when no key gave text. If key1 fails outright and key2 yields padded bytes that
  // are not text, the value is what key2 gave.
  if (padded) {
    plain = firstPadded;
    return Decryption::kDone;
  }
  if (keys.key1.empty() || keys.key2.empty() || keys.defaultKey.empty()) {
    // The value may well be readable under the key that is missing now:
    // keep it.
    if (keys.key2.empty()) VORERaruz::UtilLog(kLogError, kComponent, "key2 is empty");
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Not every key could be derived, keeping the record in opm_getValueForKey");
    return Decryption::kFailed;
  }
  return Decryption::kNoKeyWorked;
}

// The test for an open session comes first, so the recovery, which may reopen the file and write a
// test record, runs only when it is needed.
bool SessionUsable(OPMLibStruct* ref) {
  return ref->session.opd_isInitialized() ||
         ref->session.opd_consumeRecreatedDB() == kOpdSuccess;
}

}  // namespace

// Writes `path` only on success; both kinds of store share the same tail below their base folder.
bool _opm_getPrefsFilePathForType(std::string& path, opm_path_type type) {
  std::string folder;
  if (type == 0) {
    if (!VORERaruz::FileUtils::GetDirectoryPath(VORERaruz::FileUtils::kUserAppSupportFolder,
                                                folder)) {
      VORERaruz::UtilLog(kLogError, kComponent, "failed to get user specific Folder path ...");
      return false;
    }
    path = folder + "/Velna/ZIZI" + "/opm.db";
    return true;
  }
  if (!VORERaruz::FileUtils::GetDirectoryPath(2, folder)) return false;
  path = folder + "/Velna" + "/ZIZI/opm.db";
  return true;
}

// Returns 0 or -1, unlike the bool of the function it calls. A given path is taken as it is,
// without a check that it exists or is not empty.
int _opm_getPrefsFilePathWithFallbacks(const char* path, std::string& out) {
  if (path) {
    out = path;
    return 0;
  }
  if (!_opm_getPrefsFilePathForType(out, 0)) {
    VORERaruz::UtilLog(kLogError, kComponent, "failed in getting default prefsFilePath ");
    return -1;
  }
  return 0;
}

// The reference is not used: the keys are generated and fetched without one, so they do not belong
// to a single store.
void generateKeys(OPMLibStruct*) { GenerateOpmKeys(); }

// The result answers "repeat the operation?", not "did it succeed?": true means one more try is
// worthwhile. Success itself falls into the default case and gives false. `ref` must point to an
// OPMLibStruct.
bool _opm_handle_OPDReturnedStatus(void* ref, OpdStatus status) {
  VORERaruz::UtilLog(kLogInfo, kComponent,
                     "_opm_handle_OPDReturnedStatus called with opdStatus as:%d", status);
  opmDb& session = static_cast<OPMLibStruct*>(ref)->session;
  switch (status) {
    case kOpdErrNotOpen:
      if (session.opd_consumeRecreatedDB() == kOpdSuccess) return true;
      VORERaruz::UtilLog(
          kLogInfo, kComponent,
          "opd_consumeRecreatedDB returned failure in _opm_handle_OPDReturnedStatus");
      return false;
    // opd_setValueWithFields may already have reset the file mode and reopened the file before it
    // returned this status, so a second try can succeed.
    case kOpdErrAuth:
      VORERaruz::UtilLog(kLogInfo, kComponent,
                         "Operation is not authorized. Updating error code to kOpdErrAuth.");
      return true;
    // Recreating the file loses every stored value. A repeated read then finds no record and ends
    // in kOpmNotFound, while a repeated write goes into the new file.
    case kOpdErrCorrupt:
      if (session.opd_tryDBDeleteRecreate() == kOpdSuccess) return true;
      VORERaruz::UtilLog(
          kLogInfo, kComponent,
          "opd_tryDBDeleteRecreate returned failure in _opm_handle_OPDReturnedStatus");
      return false;
    // A busy database also lands here: opmDb::Run has already used up its own attempts by then.
    default:
      return false;
  }
}

// Expects an array of pointers that ends with a null pointer and has at least one element. The
// texts, the elements and the array itself are released with std::free, so each must come from
// malloc or a relative, never from new.
bool _opm_freeRecordData(OPMData*** data) {
  if (!data || !*data || !(*data)[0]) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "Invalid arguments to _opm_freeRecordData");
    return false;
  }
  for (OPMData** element = *data; *element; ++element) {
    for (char** text :
         {&(*element)->domain, &(*element)->subDomain, &(*element)->key, &(*element)->value}) {
      std::free(*text);
      *text = nullptr;
    }
    std::free(*element);
  }
  std::free(*data);
  *data = nullptr;
  return true;
}

// The unique_ptr owns the reference until the last line, so each early return frees it. Failing to
// derive keys does not fail the call, since generateKeys returns nothing; empty keys are dealt
// with when a value is read or written.
extern "C" OPMLibStruct* opm_createLibRef(const char* path) {
  auto ref = std::make_unique<OPMLibStruct>();
  VORERaruz::UtilLog(kLogTrace, kComponent, "new opm ref created with ref=%p",
                     static_cast<void*>(ref.get()));
  if (_opm_getPrefsFilePathWithFallbacks(path, ref->prefsFilePath) != 0) {
    VORERaruz::UtilLog(kLogError, kComponent,
                       "Failed to get pref file path...in opm_createLibRef");
    return nullptr;
  }
  // A user's store (and its journal) is written as that user, also by root.
  VORERaruz::ScopedUserFileAccess asUser(ref->prefsFilePath);
  // The user check comes first, so the file is not opened or created under the wrong identity.
  if (!asUser.usable() || ref->session.opd_openSession(ref->prefsFilePath) != kOpdSuccess) {
    VORERaruz::UtilLog(kLogError, kComponent,
                       "Failed opening opm database session in opm_createLibRef");
    return nullptr;
  }
  generateKeys(ref.get());
  VORERaruz::UtilLog(kLogTrace, kComponent,
                     "Successfully opened opm session, db location:%s in opm_createLibRef",
                     ref->prefsFilePath.c_str());
  return ref.release();
}

// The session is closed before anything is freed. If closing fails, the reference and its records
// are untouched and the caller can try again.
extern "C" int opm_freeLibRef(OPMLibStruct** ref) {
  if (!ref) return kOpmInvalidArguments;
  if (!*ref) return kOpmSuccess;
  VORERaruz::ScopedUserFileAccess asUser((*ref)->prefsFilePath);
  if ((*ref)->session.opd_closeSession() != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogError, kComponent,
        "Failed in closing opm db session, opm can not be released in opm_freeLibRef");
    return kOpmFailure;
  }
  if ((*ref)->recordData) (void)_opm_freeRecordData(&(*ref)->recordData);
  delete *ref;
  *ref = nullptr;
  return kOpmSuccess;
}

// `size` is needed even for a size query, and its old value must not be negative. A size query
// runs the full read, decryption included, so it reports the length of the plain text and can also
// end with the record being deleted.
extern "C" int opm_getValueForKey(OPMLibStruct* ref, const char* domain, const char* subDomain,
                                  const char* key, char** buffer, int* size, int decrypt) {
  VORERaruz::UtilLog(kLogTrace, kComponent,
                     "Performing get value for Key ...in opm_getValueForKey");
  if (!ref || !domain || !subDomain || !key || !size || *size < 0) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "Invalid arguments in get value for key...in opm_getValueForKey");
    return kOpmInvalidArguments;
  }
  if (!*domain || !*subDomain || !*key) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "%s",
                       !*domain      ? "Invalid domain to getValForKey"
                       : !*subDomain ? "Invalid sub domain to getValForKey"
                                     : "Invalid key to getValForKey");
    return kOpmInvalidArguments;
  }
  // A null `buffer` asks for the size; a non-null `buffer` that holds a null pointer is an error.
  if (buffer && !*buffer) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "Invalid arguments in get value for key...in opm_getValueForKey");
    return kOpmInvalidArguments;
  }
  VORERaruz::UtilLog(kLogTrace, kComponent, "opm_getValueForkey called with inRef=%p",
                     static_cast<void*>(ref));
  VORERaruz::ScopedUserFileAccess asUser(ref->prefsFilePath);
  if (!asUser.usable() || !SessionUsable(ref)) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized, can not proceed for getValForKey");
    return kOpmFailure;
  }

  // The three texts are all non-empty here and form the table's primary key, so at most one record
  // can match.
  std::vector<std::string> columns = {"value"};
  std::vector<opmData> records;
  OpdStatus status =
      ref->session.opd_getRecordsWithFields(columns, domain, subDomain, key, records);
  if (_opm_handle_OPDReturnedStatus(ref, status)) {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Initial call to opd_getRecordsWithFields was a failure, retrying after "
                       "recovery");
    // Run appends to the vector it is given, so whatever the first try left must go.
    records.clear();
    status = ref->session.opd_getRecordsWithFields(columns, domain, subDomain, key, records);
    if (status != kOpdSuccess) {
      VORERaruz::UtilLog(kLogInfo, kComponent,
                         "Retried call to opd_getRecordsWithFields was a failure");
    }
  }
  if (status != kOpdSuccess) {
    VORERaruz::UtilLog(
        kLogWarn, kComponent,
        "Failed in getting records for fields in opm_getValueForKey with error as: %d", status);
    return kOpmFailure;
  }
  // Run drops rows without any non-null column, so a record whose value is NULL also counts as not
  // found.
  if (records.empty()) {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "No Record found for the input fields in opm_getValueForKey");
    return kOpmNotFound;
  }
  std::string value = records.front().value;

  // opm_setValueForKey stores an empty value without encryption, so there is nothing to decrypt.
  if (!value.empty() && decrypt == 1) {
    std::string plain;
    switch (DecryptWithStoreKeys(value, plain)) {
      case Decryption::kDone:
        value = plain;
        break;
      case Decryption::kFailed:
        return kOpmFailure;
      // Every key was present and none fits, so the record would fail on each later read too.
      // After the deletion the next read gives kOpmNotFound, and the caller can store a new value.
      case Decryption::kNoKeyWorked:
        VORERaruz::UtilLog(kLogInfo, kComponent,
                           "Deleting record with fields domain:%s subDomain:%s key:%s", domain,
                           subDomain, key);
        (void)ref->session.opd_deleteRecordWithFields(domain, subDomain, key);
        return kOpmNotDecrypted;
    }
  }

  // One more than the length for the NUL: "hello" needs 6.
  int needed = static_cast<int>(value.size()) + 1;
  if (!buffer) {
    *size = needed;
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "returning size of value as:%d in opm_getValueForKey", needed);
    return kOpmSuccess;
  }
  // The size must exceed the length, so for "hello" 5 is refused and 6 accepted.
  if (*size <= static_cast<int>(value.size())) {
    VORERaruz::UtilLog(kLogError, kComponent,
                       "Insufficient buffer size...in opm_getValueForKey");
    *size = needed;
    return kOpmBufferTooSmall;
  }
  // Because the size is larger than the length, strncpy always ends the text with a NUL here and
  // fills the rest of the array with NULs.
  std::strncpy(*buffer, value.c_str(), static_cast<size_t>(*size));
  VORERaruz::UtilLog(kLogInfo, kComponent,
                     "Successfully retreived value from opm domain:%s subdomain:%s key:%s in "
                     "opm_getValueForKey",
                     domain, subDomain, key);
  return kOpmSuccess;
}

// Encrypts first and then writes, so a failed encryption leaves the earlier value in place.
extern "C" int opm_setValueForKey(OPMLibStruct* ref, const char* domain, const char* subDomain,
                                  const char* key, const char* value) {
  VORERaruz::UtilLog(kLogTrace, kComponent, "Performing set value for key ...");
  // A null value is refused, but an empty one is valid and replaces the earlier value with an
  // empty text.
  if (!ref || !domain || !subDomain || !key || !value) {
    VORERaruz::UtilLog(kLogError, kComponent, "Invalid arguments in set value for key...");
    return kOpmInvalidArguments;
  }
  if (!*domain || !*subDomain || !*key) {
    VORERaruz::UtilLog(kLogWarn, kComponent, "%s",
                       !*domain      ? "Invalid domain to setValForKey"
                       : !*subDomain ? "Invalid sub domain to setValForKey"
                                     : "Invalid key to setValForKey");
    return kOpmInvalidArguments;
  }
  VORERaruz::UtilLog(kLogTrace, kComponent, "opm_setValueForkey called with inRef=%p",
                     static_cast<void*>(ref));
  VORERaruz::ScopedUserFileAccess asUser(ref->prefsFilePath);
  if (!asUser.usable() || !SessionUsable(ref)) {
    VORERaruz::UtilLog(kLogWarn, kComponent,
                       "OPM db is not initialized, can not proceed for setValForKey");
    return kOpmFailure;
  }
  std::string stored;
  // For an empty value `stored` stays empty, which is the form the read side recognises and does
  // not decrypt.
  if (*value) {
    if (ref->session.opd_tryEncrypting(value, stored) != kOpdSuccess) {
      VORERaruz::UtilLog(kLogError, kComponent, "Encrytion failed while storing key");
      return kOpmFailure;
    }
  }
  OpdStatus status = ref->session.opd_setValueWithFields(domain, subDomain, key, stored);
  if (_opm_handle_OPDReturnedStatus(ref, status)) {
    VORERaruz::UtilLog(kLogInfo, kComponent,
                       "Initial call to opd_setValueWithFields was a failure, retrying after "
                       "recovery");
    // The retry sends the same encrypted text; the recovery concerns the file, not the value.
    status = ref->session.opd_setValueWithFields(domain, subDomain, key, stored);
    if (status != kOpdSuccess) {
      VORERaruz::UtilLog(kLogInfo, kComponent,
                         "Retried call to opd_setValueWithFields failed with error: %d",
                         status);
      return kOpmFailure;
    }
  }
  // Covers a first failure for which no recovery was possible; a failed retry has returned above.
  if (status != kOpdSuccess) return kOpmFailure;
  VORERaruz::UtilLog(kLogInfo, kComponent,
                     "Successfully updated opm.db for fields domain:%s subdomain:%s key:%s in "
                     "opm_setValueForKey",
                     domain, subDomain, key);
  return kOpmSuccess;
}
