/*
 * Turns argv into a key-to-value map and writes that map out as XML. Arguments after argv[0] are
 * masked and made XML-safe before they are logged, while the map receives the raw text. Parsing
 * adds to the map without replacing entries; setValueForArgument does replace them.
 */
#include "foundation/cmdline/command_line_parser.h"

#include <array>
#include <cstdint>
#include <string_view>

#include "foundation/logging/util_log.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"

namespace VORERaruz {
namespace {

constexpr const char* kComponent = "CommandLineParser";

// Keys whose values never reach a log: the proxy credentials and the element
// names the log target masks, compared without regard to case.
constexpr std::array<std::string_view, 8> kSecretKeys = {
    "proxyusername", "proxy-user",     "proxyuser",     "user",
    "username",      "proxy-password", "proxypassword", "password"};

bool IsSecretKey(const std::string& key) {
  std::string lower = StringUtils::ToLower(key);
  // The whole key has to match, so "userName2" is not secret although it begins with "username".
  for (std::string_view secret : kSecretKeys) {
    if (lower == secret) return true;
  }
  return false;
}

}  // namespace

std::string CommandLineParser::MaskedArgument(const std::string& argument) {
  size_t equals = argument.find('=');
  // Without "=", or with nothing after it, there is no value to hide.
  if (equals == std::string::npos || equals + 1 == argument.size()) return argument;
  // Any number of leading dashes is skipped, so "-password=x" is masked even though the parser
  // rejects that form. In "--=x" the key is empty, which is not a secret key, and the text comes
  // back unchanged.
  size_t keyStart = argument.find_first_not_of('-');
  if (keyStart == std::string::npos || keyStart > equals) return argument;
  if (!IsSecretKey(argument.substr(keyStart, equals - keyStart))) return argument;
  return argument.substr(0, equals + 1) + "****";
}

bool CommandLineParser::parseCommandLineArguments(int argc, char** argv) {
  UtilLog(30, kComponent,
          "Parsing the command line provided. Number of command line arguments is %d", argc);
  if (argc < 1 || argv == nullptr) {
    UtilLog(50, kComponent,
            "Argument count is zero. There should be at least one i.e. name of application.");
    return false;
  }
  UtilLog(20, kComponent,
          "First command line argument is %s, Assuming the first argument to be executable "
          "address ignoring it.",
          XMLParser::xmlSafeText(argv[0] ? argv[0] : "").c_str());
  for (int i = 1; i < argc; ++i) {
    if (!argv[i]) continue;
    const std::string argument = argv[i];
    // Log lines never carry the raw bytes of an argument.
    const std::string masked = XMLParser::xmlSafeText(MaskedArgument(argument));
    UtilLog(20, kComponent, "Argument specified is %s", masked.c_str());
    // The process serial number that a desktop launch adds, with any suffix.
    if (argument.compare(0, 4, "-psn") == 0) continue;
    // Splitting at the first "=" gives key "a" and value "b=c" for "--a=b=c".
    size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      UtilLog(50, kComponent, "The argument does not contain any \"=\"");
      continue;
    }
    std::string key = argument.substr(0, equals);
    std::string value = argument.substr(equals + 1);
    if (key.compare(0, 2, "--") != 0) {
      UtilLog(50, kComponent,
              "The \"--\" is not there for the argument. Every argument should have \"--\"");
      continue;
    }
    key.erase(0, 2);
    // Keeps empty keys and values out of the map, as setValueForArgument does.
    if (key.empty() || value.empty()) {
      UtilLog(50, kComponent, "The argument key or value is empty for %s", masked.c_str());
      continue;
    }
    // This also finds entries from an earlier parse or from setValueForArgument, so neither is
    // overwritten here.
    if (arguments_.count(key) != 0) {
      UtilLog(50, kComponent, "The argument %s already sepecified",
              XMLParser::xmlSafeText(key).c_str());
      continue;
    }
    // Both strings are moved from and must not be read after this.
    arguments_.emplace(std::move(key), std::move(value));
  }
  return true;
}

bool CommandLineParser::getValueForArgument(const std::string& key, std::string& value) const {
  auto found = arguments_.find(key);
  if (found == arguments_.end()) return false;
  value = found->second;
  return true;
}

bool CommandLineParser::setValueForArgument(const std::string& key, const std::string& value) {
  if (key.empty() || value.empty()) return false;
  arguments_[key] = value;
  return true;
}

bool CommandLineParser::getArgumentsXML(std::string& xml) const {
  XMLParser parser;
  void* root = nullptr;
  // The document starts as the bare root element, which is all that remains when the map is empty.
  if (parser.initWithXMLString("<CommandLineArguments/>") && parser.getRootNode(root) && root) {
    for (const auto& [key, value] : arguments_) {
      // A key that is not an XML name would make the document unreadable;
      // the parser refuses it and it is left out.
      if (!XMLParser::isValidElementName(key)) {
        UtilLog(40, kComponent, "The argument %s is not a valid XML name, left out of the XML",
                XMLParser::xmlSafeText(key).c_str());
        continue;
      }
      parser.addChildToNode(key, value, root);
    }
  }
  parser.getXMLString(xml);
  return true;
}

}  // namespace VORERaruz
