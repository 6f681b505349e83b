#pragma once

#include <map>
#include <string>

namespace VORERaruz {

// The process arguments as a key-to-value map. The only accepted form is
// "--key=value"; anything else is logged (component "CommandLineParser") and
// skipped, so a bad argument never stops the program. Keys are compared
// byte-wise (case-sensitive); neither keys nor values are ever empty; values
// are kept verbatim and may hold "=" and blanks. The first occurrence of a
// key wins.
//
// Not thread-safe: filled and read during start-up, before worker threads.
class CommandLineParser {
 public:
  CommandLineParser() = default;
  ~CommandLineParser() = default;
  CommandLineParser(const CommandLineParser&) = delete;
  CommandLineParser& operator=(const CommandLineParser&) = delete;

  // Adds every well-formed argument of argv[1..argc-1] (argv[0], the
  // executable, is never parsed). False only when argc is below 1. A second
  // call adds to the map and keeps existing keys. The values of secret keys
  // (passwords, user names) are masked in the log lines.
  bool parseCommandLineArguments(int argc, char** argv);

  // True and the value when the key is present; else false, `value`
  // unchanged.
  bool getValueForArgument(const std::string& key, std::string& value) const;

  // Inserts or replaces; false (map unchanged) when key or value is empty.
  bool setValueForArgument(const std::string& key, const std::string& value);

  // The map as a pretty-printed XML document: a root "CommandLineArguments"
  // with one child per entry in key order, named by the key and holding the
  // value as text. Keys that are not XML names are left out; in values, bytes
  // that are not UTF-8 and characters XML cannot hold (control characters
  // but tab, line feed and carriage return) become U+FFFD. Always true.
  bool getArgumentsXML(std::string& xml) const;

  // Every argument, in ascending byte order of the keys.
  const std::map<std::string, std::string>& getArguments() const { return arguments_; }

  // The argument as it may appear in a log line: the value of a secret key
  // ("--proxyPassword=...") is replaced by "****".
  static std::string MaskedArgument(const std::string& argument);

 private:
  std::map<std::string, std::string> arguments_;
};

}  // namespace VORERaruz
