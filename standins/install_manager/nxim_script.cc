/*
 * Turns an XML file into a script of canned operation outcomes and appends lines to a journal file
 * that the script names. LoadScript fills a Script from the root attributes, two queried values
 * and the operation nodes; callers then look up an operation by user action and pass the same
 * Script to Journal. Loading and journaling report no errors to the caller: an absent script gives
 * defaults, and a failed journal open drops the line.
 */
#include "standins/install_manager/nxim_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "foundation/files/file_utils.h"
#include "foundation/strings/string_utils.h"
#include "foundation/xml/xml_parser.h"

namespace nxim_standin {
namespace {

std::mutex g_journalMutex;

// The fallback covers only a missing attribute; one that is present but empty still goes through
// NativeStringToInt.
int Number(const std::map<std::string, std::string>& attributes, const char* name,
           int fallback) {
  auto found = attributes.find(name);
  return found == attributes.end() ? fallback : StringUtils::NativeStringToInt(found->second);
}

std::string Text(const std::map<std::string, std::string>& attributes, const char* name) {
  auto found = attributes.find(name);
  return found == attributes.end() ? "" : found->second;
}

}  // namespace

// Returns a copy, so changing the result leaves the script untouched. An unlisted action gets a
// default-constructed OperationScript.
OperationScript Script::operation(const std::string& userAction) const {
  auto found = operations.find(userAction);
  return found == operations.end() ? OperationScript{} : found->second;
}

Script LoadScript() {
  Script script;
  std::string path;
  if (!VORERaruz::FileUtils::GetDirectoryPath(33, path)) return script;
  path += "/NXBox/NXIM.script.xml";
  VORERaruz::XMLParser parser;
  void* root = nullptr;
  if (!VORERaruz::FileUtils::PathExists(path) || !parser.initWithXMLPath(path) ||
      !parser.getRootNode(root) || root == nullptr) {
    return script;
  }
  std::map<std::string, std::string> top = parser.getAttrsMapOfNode(root);
  script.startResult = Number(top, "startResult", 0);
  script.endResult = Number(top, "endResult", 0);
  script.journal = Text(top, "journal");
  (void)parser.stringValueForXQuery("/NXIMScript/updateEnabled", script.updateEnabled);
  (void)parser.stringValueForXQuery("/NXIMScript/availableUpdate", script.availableUpdate);
  int count = 0;
  void* list = parser.getNodeListForXQuery("/NXIMScript/operation", &count);
  for (int i = 0; i < count; ++i) {
    auto attributes = parser.getAttrsMapOfNode(parser.getNodeAtIndexFromNodeList(list, i));
    OperationScript operation;
    operation.actionResult = Number(attributes, "actionResult", 0);
    // Passing the field's current value as fallback keeps the struct's own default when the
    // attribute is absent.
    operation.steps = Number(attributes, "steps", operation.steps);
    operation.stepMillis = Number(attributes, "stepMillis", operation.stepMillis);
    operation.failAt = Number(attributes, "failAt", 0);
    operation.failCode = Number(attributes, "failCode", 0);
    operation.failDetail = Text(attributes, "failDetail");
    operation.failLink = Text(attributes, "failLink");
    operation.failParams = Text(attributes, "failParams");
    // Only the exact text "true" counts; "1", "True" or a missing attribute gives false.
    operation.failResumable = Text(attributes, "failResumable") == "true";
    operation.hang = Text(attributes, "hang") == "true";
    operation.pauseAt = Text(attributes, "pauseAt");
    operation.pauseMillis = Number(attributes, "pauseMillis", 0);
    operation.pauseUntil = Text(attributes, "pauseUntil");
    operation.reportsDone = Text(attributes, "reportsDone") == "true";
    // Keyed by name, so a later duplicate replaces the earlier one, and a node without a name
    // lands under the empty key.
    script.operations[Text(attributes, "name")] = operation;
  }
  return script;
}

void Journal(const Script& script, const std::string& line) {
  if (script.journal.empty()) return;
  std::lock_guard<std::mutex> lock(g_journalMutex);
  // O_APPEND puts each write at the current end of file, and O_NOFOLLOW makes the open fail if the
  // final path component is a symlink.
  int fd = open(script.journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

}  // namespace nxim_standin
