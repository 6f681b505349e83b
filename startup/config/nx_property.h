#pragma once

#include <map>
#include <string>

// The installer's string-to-string property bag, with optional
// case-insensitive keys and "[name]" token expansion. Held by value by its
// owners (product records, the third-party installer action); no lock, one
// thread at a time.
class NXProperty {
 public:
  using ValueMap = std::map<std::string, std::string>;

  // The reserved value of a property that could not be determined; token
  // expansion stops when it meets it.
  static constexpr const char* kErrorValue = "<<ERROR>>";
  // Token expansion meets at most this many tokens.
  static constexpr int kMaxExpansionSteps = 32;

  NXProperty() = default;
  NXProperty(const NXProperty&) = default;
  NXProperty& operator=(const NXProperty&) = default;
  virtual ~NXProperty() = default;

  // Lookup: the key as passed, then (case-insensitive mode only) lower-cased.
  // True and `out` assigned when found; false and `out` untouched otherwise.
  virtual bool getValue(const std::string& key, std::string& out) const;
  // The stored value, or a shared empty string when missing.
  virtual const std::string& getValue(const std::string& key) const;
  // getExpandedString of the value ("" for a missing key).
  virtual std::string getExpandedValue(const std::string& key) const;
  // Inserts or overwrites; the key is lower-cased in case-insensitive mode.
  virtual void setValue(const std::string& key, const std::string& value);
  // setValues with the other bag's entries.
  virtual void merge(const NXProperty& other);
  // setValue for every entry, in key order.
  virtual void setValues(const ValueMap& values);
  virtual ValueMap getValues() const;
  virtual ValueMap& getValueMap();
  // Replaces "[name]" tokens in place by their values, restarting from the
  // start after each replacement so that tokens inside values expand too; at
  // most kMaxExpansionSteps tokens are met. False when a token is missing
  // (it stays in the text) or when a value is kErrorValue (expansion stops
  // there, that token stays).
  virtual bool expandTokens(std::string& text) const;
  // A copy of `text` through expandTokens; the result flag is dropped.
  virtual std::string getExpandedString(const std::string& text) const;
  // The first language of "InstallLang" (comma-separated), "en_US" without
  // it.
  virtual std::string getInstallLanguage() const;

  // Switching on re-stores every key lower-cased; of two keys that differ
  // only in case, the one sorting last byte-wise keeps its value. Switching
  // off leaves the keys as they are.
  void setCaseInsensitive(bool on);
  bool isCaseInsensitive() const { return caseInsensitive_; }

  // The folder of a built-in token name ("UserHome", "VelnaProgramFiles",
  // ...; exact case) from the well-known folder table. False, `out`
  // unchanged, for an unknown name or a folder that cannot be resolved.
  static bool resolveBuiltInToken(const std::string& name, std::string& out);

 private:
  ValueMap values_;
  bool caseInsensitive_ = false;
};

// Makes sure the bag holds `name`: true at once when it does; else stores
// the built-in folder of that name and returns true, or stores "<<ERROR>>"
// and returns false.
bool resolveInstallerProperty(NXProperty& bag, const std::string& name);

// resolveInstallerProperty for the 23 default folder names. Always true.
bool setDefaultFolderProperties(NXProperty& bag);

// "installLanguage" = "en_US" when missing or empty, the default folders,
// then "VelnaCommon", "VelnaProgramFiles" and "_ZIZIHome". Values already in
// the bag stay. `flag` has no effect. Always true.
bool setDefaultInstallerProperties(NXProperty& bag, bool flag = false);
