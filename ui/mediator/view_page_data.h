#pragma once

#include <json/value.h>

#include <string>
#include <utility>
#include <vector>

// What the window mediator hands the HTML page and what it logs of it: the
// page resources, the localisation dictionary, the content address, the
// window title, and the masking of secrets in logged page messages. Pure
// helpers without a window; none of them throws.

namespace velna::ui {

// One row of the page resource table: the key the page asks for, the
// sub-folder of the shared resources directory (empty: none), and the file
// at normal and at high resolution.
struct PageResourceRow {
  const char* key;
  const char* folder;
  const char* file;
  const char* file2x;
};
const std::vector<PageResourceRow>& PageResourceRows();

// Adds every row of the table to `map` (an object, made one when null):
// key -> resources directory / folder / file of the resolution.
void AddPageResources(const std::string& resourcesDirectory, bool highDpi, Json::Value& map);

// True when `locale` may name a dictionary file: a language of two or three
// letters, then at most three parts of letters and digits after "_" or "-"
// ("en_US", "zh_Hant_TW"), 32 characters at most.
bool IsValidLocaleName(const std::string& locale);

// Reads a dictionary file (UTF-8 JSON, key -> {"message": text}) into `out`.
// False, `out` unchanged, when it cannot be read or is not a JSON object.
bool LoadDictionaryFile(const std::string& path, Json::Value& out);

// The member "message" of member `key` as a string; empty when absent or
// not a string.
std::string LocalizedString(const Json::Value& dictionary, const std::string& key);

// The window title of a dictionary text: every "{0}" replaced by `name`; an
// empty text gives `name`.
std::string FormatWindowTitle(const std::string& text, const std::string& name);

// Percent-encodes every byte but ASCII letters, digits and "-._~".
std::string PercentEncode(const std::string& text);

// `base` + "?" + key=value pairs joined by "&", every value percent-encoded.
std::string BuildContentURL(const std::string& base,
                            const std::vector<std::pair<std::string, std::string>>& query);

// `text` with every secret masked: the values of the log's credential names
// and of device, access and refresh tokens, as XML elements, JSON members,
// --name=value arguments and URL query parameters, and any sign-in token
// ("eyJ...").
std::string MaskSecretsForLog(const std::string& text);

// A folder as the page shows it: display text, every byte that begins no
// UTF-8 sequence (and every character XML cannot carry) as U+FFFD
// (VORERaruz::XMLParser::xmlSafeText). The page's answer that gives this
// text back names the folder it was shown for.
std::string ShownFolder(const std::string& path);

// True when `path` names an existing regular file whose real location lies
// inside the real location of `folder`; `resolved` is then that real path.
bool ResolveFileInsideFolder(const std::string& path, const std::string& folder,
                             std::string& resolved);

// True for an absolute http or https address without white space or
// control characters.
bool IsWebAddress(const std::string& url);

// The origin of a web address: "<scheme>://<host>:<port>" in lower case,
// with the scheme's own port when it names none; "" for anything that is
// not an http or https address with a host.
std::string WebOrigin(const std::string& url);

// The dictionary key of the quit question's text: what quitting leaves,
// by the run's mode (0-6), whether its work has begun (the progress screen
// has been shown) and whether that work takes its package from the
// installer's media (a cancel then keeps nothing; a download is kept and
// resumed):
//   uninstall (1)                 "QuitConfirmationTextUninstall"
//   package download (6)          "QuitConfirmationTextDownload", before it
//                                 began "QuitConfirmationTextBeforeDownload"
//   update (2) before it began    "QuitConfirmationTextBeforeUpdate"
//   other modes before it began   "QuitConfirmationTextBeforeInstall"
//   begun, from the media         "QuitConfirmationTextMedia"
//   begun, downloading            "QuitConfirmationText"
const char* QuitQuestionTextKey(int mode, bool workBegun, bool fromMedia);

// True when `folder` holds a product's package (a regular ".zip" file at its
// top): the install library then installs from it instead of downloading.
bool HoldsProductPackage(const std::string& folder);

// What the main page has been told that it shows, so that a page loaded
// again (its process ended) can be brought back to the same screen: the
// messages that keep a value for the rest of the run ("updateCodexVersion"),
// the last screen, and the updates of that screen that came after it (the
// progress, the location alert over it), the latest of each. A chosen
// folder ("pathSelectedInFileBrowser") is such an update that stays with
// the next screens too: the page keeps it for the run, and the options
// screens are told their folder just before they show (the download folder
// of --downloadDir, an installed version's folder). Questions and warnings
// ("showQuitConfirmation", "showWarningAlert") are not kept: a page loaded
// again shows them no more; "initialize" is the page's own answer to its
// "documentReady". Not thread-safe.
class PageJournal {
 public:
  using Message = std::pair<std::string, std::string>;

  // A message that went to the page, with its data as the page got it.
  void record(const std::string& name, const std::string& data);
  // What brings a fresh page to the screen recorded: the lasting values, the
  // screen, its updates.
  std::vector<Message> replay() const;

 private:
  static void keepLatest(std::vector<Message>& list, const std::string& name,
                         const std::string& data);

  std::vector<Message> lasting_;
  std::vector<Message> screen_;
  std::vector<Message> updates_;
};

}  // namespace velna::ui
