#pragma once

#include <map>
#include <string>

// The installer's shared helpers: the builders of the messageData XML that
// every message between the workflows, the two processes and the view
// carries, its conversions to and from the page's JSON, the network check,
// the user's ZIZI folder and the code-signature check of a file.
//
// Free functions without state; any thread may call them. Nothing throws.
namespace NXBSUtils {

// ---- messageData builders (each empties `out` first) ----

// <messageData><name>value</name></messageData>. A name that is not an XML
// name leaves the document without a child.
void createMessageData(std::string& out, const std::string& name, const std::string& value);

// One child per entry, in the map's (byte-wise) key order.
void createMessageDataFromMap(std::string& out,
                              const std::map<std::string, std::string>& fields);

// <messageData><errorData> with errorCode (decimal), isResumable
// ("true"/"false"), then moreInfoLink and errorDetail when not empty.
void createErrorMessageData(std::string& out, int errorCode, bool isResumable,
                            const std::string& moreInfoLink, const std::string& errorDetail);

// <messageData> with progressPercentage ("%f" form, always with a decimal
// point whatever the process locale) and, when `embeddedXml` parses, its
// root element as a further child; text that does not parse is left out.
void createProgressMessageData(std::string& out, const std::string& embeddedXml,
                               float percentage);

// ---- conversions (in place; input that does not parse stays unchanged) ----

// A JSON object becomes messageData with one child per scalar member (string,
// number, boolean, null as ""), in byte-wise member-name order; arrays and
// objects are dropped; a top level that is not an object gives an empty
// messageData.
void convertJSONToMessageData(std::string& text);

// messageData becomes a compact JSON object, one string member per child
// element (its first child's XML text: escaped character data, or nested
// markup), followed by a newline. Later elements of the same name win.
void convertMessageDataToJSON(std::string& text);

// ---- checks and folders ----

// One GET of the network-check site's root page (https, 60 seconds) through
// the HTTP connector with the given proxy credentials; returns the
// connector's result code (0 reachable). Blocks for the request. The site is
// the `network-check` service host (service_hosts.h).
int checkNetworkConnection(const std::string& proxyUser, const std::string& proxyPassword);
// The same against the site "https://<host>/".
int checkNetworkConnection(const std::string& proxyUser, const std::string& proxyPassword,
                           const std::string& host);

// The console user's ZIZI folder (the user's application data folder +
// "/Velna/ZIZI/"), with its trailing slash. False (logged at 10) when the
// user's folders cannot be found.
bool getZIZIFolderPath(std::string& out);

// True when `path` exists and its code signature (foundation/codesign/)
// verifies against the trust bundle with a chain whose leaf names the maker.
// Blocks while it hashes the file.
bool verifyFileSignature(const std::string& path);

}  // namespace NXBSUtils
