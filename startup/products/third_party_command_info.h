#pragma once

#include <map>
#include <string>
#include <vector>

namespace VORERaruz {
class XMLParser;
}

// How to install or launch a ThirdParty product: the program, its arguments
// and the exit codes that count as success. Owned by its product record.
struct ThirdPartyCommandInfo {
  std::string path;
  std::vector<std::string> arguments;
  std::vector<std::string> successExitCodes;

  // Reads one command element (root T): `path` from T/Path in this system's
  // path form, then T/Arguments/Argument and T/SuccessExitCodes/ExitCode in
  // document order, appended to the lists. False, and nothing more read, when
  // the text does not parse or the path is empty.
  bool initFromXml(const std::string& xml);
};

// Fills `icons` from the child elements of `iconsElement` (a node of
// `parser`'s document): the child's name maps to the string value of its own
// "path" child in this system's path form (empty without one); a later child
// of the same name overwrites an earlier one. A null element adds nothing.
void readIconPaths(std::map<std::string, std::string>& icons, VORERaruz::XMLParser& parser,
                   void* iconsElement);
