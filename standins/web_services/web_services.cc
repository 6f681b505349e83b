/*
 * Answers a device sign-in, the exchange of its token, the delivery of events and plain file
 * requests out of a fixtures folder. Serve has Route choose a handler by exact path, with the
 * site's files as the fallback, and then lays the configured transport faults over the answer. The
 * sign-in keeps no session: its settings travel in queries and hidden form fields, and its pages
 * test them by one shared rule. SignIn puts the user, client and device into a token, which Token
 * later reads back. What lasts between requests is the event count and the number of the last
 * recorded event.
 */
#include "standins/web_services/web_services.h"

#include <dirent.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "foundation/base/scoped_fd.h"
#include "foundation/xml/xml_parser.h"
#include "standins/identity_common/identity_tokens.h"

namespace velna::standins {
namespace {

using velna::testing::HttpRequestRecord;
using velna::testing::HttpResponse;

constexpr const char* kAuthorizePath = "/zul/authorize/v1/";
constexpr const char* kSignInPath = "/zul/authorize/v1/signin";
constexpr const char* kTokenPath = "/zul/token/v1";
constexpr const char* kEventPath = "/hsmessaging/rest";
// The delegation round: the page that waits while the user signs in in the
// browser, the browser's page, and the way back to the form.
constexpr const char* kDelegationWaitPath = "/zul/delegation/v1/wait";
constexpr const char* kDelegationBrowserPath = "/zul/delegation/v1/browser";
constexpr const char* kDelegationEndPath = "/zul/delegation/v1/end";
// Pages of the redirect base that the sign-in passes through.
constexpr const char* kRedirectPages[] = {"/type3", "/delegation_start", "/delegation_end",
                                          "/delegation_error"};
// The settings of a sign-in request, carried from page to page.
constexpr const char* kSignInFields[] = {"response_type", "client_id",    "device_id",
                                         "device_name",   "redirect_uri", "locale",
                                         "state"};

HttpResponse Typed(int status, const std::string& contentType, const std::string& body) {
  return HttpResponse::Text(status, body).Header("Content-Type", contentType);
}

// These answers can carry a user's profile, so caches are told not to keep them.
HttpResponse Json(int status, const std::string& body) {
  return Typed(status, "application/json", body).Header("Cache-Control", "no-store");
}

// The title is escaped here but `content` goes in as markup, so a caller must escape any request
// value it puts there.
HttpResponse Page(int status, const std::string& title, const std::string& content) {
  return Typed(status, "text/html; charset=utf-8",
               "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
               "<title>" +
                   EscapeMarkup(title) +
                   "</title><style>body{font-family:sans-serif;margin:3em auto;max-width:26em}"
                   "label{display:block;margin:1em 0}input{display:block;width:100%}"
                   ".error{color:#b00020}</style></head><body><main>" +
                   content + "</main></body></html>\n");
}

// A 405 answer has to name the methods that are allowed, which the Allow header does.
HttpResponse MethodNotAllowed(const std::string& allowed) {
  return HttpResponse::Text(405, "method not allowed").Header("Allow", allowed);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// The value of `name` in a decoded form or query, or "".
std::string ValueOf(const std::map<std::string, std::string>& values, const char* name) {
  auto it = values.find(name);
  return it == values.end() ? std::string() : it->second;
}

struct User {
  std::string email;
  std::string password;
  std::string userId;
  std::string name;
};

// The user of `email` (any case) with `password` in the users file.
bool FindUser(const std::string& root, const std::string& email, const std::string& password,
              User& found) {
  // Opened anew on each call, so a changed users file counts from the next sign-in without a
  // restart.
  std::ifstream in(root + "/identity/users.json", std::ios::binary);
  if (!in) return false;
  Json::CharReaderBuilder builder;
  Json::Value users;
  try {
    if (!Json::parseFromStream(builder, in, &users, nullptr) || !users.isArray()) return false;
  } catch (const Json::Exception&) {
    return false;  // nested past the reader's stack limit
  }
  // A missing member or one of another type becomes an empty string, which the test below turns
  // down for the address, password and userId.
  auto text = [](const Json::Value& value) {
    return value.isString() ? value.asString() : std::string();
  };
  for (const Json::Value& entry : users) {
    if (!entry.isObject()) continue;
    User user{text(entry["email"]), text(entry["password"]), text(entry["userId"]),
              text(entry["name"])};
    if (!user.email.empty() && strcasecmp(user.email.c_str(), email.c_str()) == 0 &&
        !user.password.empty() && user.password == password && !user.userId.empty()) {
      found = user;
      return true;
    }
  }
  return false;
}

// Percent-encodes everything but the unreserved characters.
std::string Encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char would be outside what isalnum accepts and would
  // give a wrong index into kHex.
  for (unsigned char c : text) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // The high half of the byte comes first: "/" is 0x2F, so it becomes "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The sign-in settings of `values` as a query, with `flow` and `then` (the
// flow after a delegation round) when not empty.
std::string SignInQuery(const std::map<std::string, std::string>& values,
                        const std::string& flow = "", const std::string& then = "") {
  std::string query;
  for (const char* name : kSignInFields) {
    auto it = values.find(name);
    // A field that was not sent stays out, while one sent empty is kept as "name=", so the next
    // page sees the same settings.
    if (it == values.end()) continue;
    if (!query.empty()) query += '&';
    query += std::string(name) + "=" + Encode(it->second);
  }
  // The leading "&" relies on a query that is not empty. Callers have passed ValidSignInRequest,
  // so client_id, device_id and redirect_uri are there.
  if (!flow.empty()) query += "&flow=" + Encode(flow);
  if (!then.empty()) query += "&then=" + Encode(then);
  return query;
}

// Builds the form that posts to SignIn, with the settings as hidden fields. After a failed attempt
// the e-mail address is filled in again but the password is not. `error` may be empty, which
// leaves out the message.
std::string SignInForm(const std::map<std::string, std::string>& values,
                       const std::string& error) {
  // Values come from the request and stand inside quoted attributes, so they are escaped in this
  // one place.
  auto value = [&](const char* name) { return EscapeMarkup(ValueOf(values, name)); };
  std::string html = "<h1>Sign in to Velna</h1>";
  if (!error.empty()) html += "<p class=\"error\" id=\"error\">" + EscapeMarkup(error) + "</p>";
  html += "<form method=\"post\" action=\"" + std::string(kSignInPath) + "\">";
  for (const char* name : {"client_id", "device_id", "device_name", "redirect_uri", "locale"}) {
    html += "<input type=\"hidden\" name=\"" + std::string(name) + "\" value=\"" + value(name) +
            "\">";
  }
  if (values.count("state") != 0) {
    html += "<input type=\"hidden\" name=\"state\" value=\"" + value("state") + "\">";
  }
  html +=
      "<label>E-mail address<input type=\"email\" id=\"email\" name=\"email\" "
      "autocomplete=\"username\" required value=\"" +
      value("email") +
      "\"></label><label>Password<input type=\"password\" id=\"password\" "
      "name=\"password\" autocomplete=\"current-password\" required></label>"
      "<button type=\"submit\" id=\"signin\">Sign in</button></form>";
  return html;
}

// The redirect address registered for the installer's client: its sign-in
// redirect base, which is this server under one of its loopback names at
// the port the request came to ("https://localhost:<port>/", as
// scripts/start-web-services names it, or "https://127.0.0.1:<port>/"). As
// a real identity service, the stand-in leads nowhere else: a redirect_uri
// of a caller's choosing would make its redirects that caller's.
bool RegisteredRedirect(const std::string& redirect, const std::string& host) {
  const size_t colon = host.rfind(':');
  const std::string port = colon == std::string::npos ? "" : host.substr(colon);
  // Catches a Host whose last colon does not begin a port: "[::1]" leaves ":1]" and is refused
  // because of the bracket.
  if (port.find_first_not_of(":0123456789") != std::string::npos) return false;
  return redirect == "https://localhost" + port + "/" ||
         redirect == "https://127.0.0.1" + port + "/";
}

// The sign-in form's settings are usable: a device sign-in of a client with
// a device id, redirected to the address registered for it (`host`: the
// request's Host).
bool ValidSignInRequest(const std::map<std::string, std::string>& values,
                        const std::string& host) {
  auto value = [&](const char* name) { return ValueOf(values, name); };
  return !value("client_id").empty() && !value("device_id").empty() &&
         RegisteredRedirect(value("redirect_uri"), host);
}

// Goes by the extension first and looks into the file only when the name has none.
std::string ContentTypeOf(const std::string& path) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css"},
      {".js", "text/javascript"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".zip", "application/zip"},
  };
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // A dot counts only after the last slash: in "/site/v1.2/all" it belongs to a folder, so the
  // file's content decides.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    const std::string extension = path.substr(dot);
    for (const auto& [suffix, type] : kTypes) {
      if (strcasecmp(extension.c_str(), suffix) == 0) return type;
    }
    return "application/octet-stream";
  }
  // Service answers have no extension ("/core/v4/products/all"): the first
  // byte tells JSON from XML.
  char first = 0;
  velna::ScopedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Skips white space before the first real character. An empty or unreadable file leaves `first`
  // at 0, which ends in the general binary type.
  while (fd.get() >= 0 && read(fd.get(), &first, 1) == 1 &&
         isspace(static_cast<unsigned char>(first))) {
  }
  if (first == '{' || first == '[') return "application/json";
  if (first == '<') return "application/xml";
  return "application/octet-stream";
}

// Resolves links and relative parts to an absolute path. An empty string means failure, for
// instance because nothing exists at the path.
std::string RealPath(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
}

}  // namespace

// Turns "%41" into "A" and leaves "+" alone, since only form text uses it for a space. On a
// malformed escape it returns false and `out` keeps its old value.
bool PercentDecode(const std::string& text, std::string& out) {
  std::string decoded;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Two characters must follow the percent sign: "%4" has size 2, and 0 + 2 >= 2 refuses it,
    // while "%41" has size 3 and passes.
    if (i + 2 >= text.size() || !isxdigit(static_cast<unsigned char>(text[i + 1])) ||
        !isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      return false;
    }
    decoded += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
    i += 2;
  }
  out = std::move(decoded);
  return true;
}

// Serves queries and posted forms alike. A pair with a malformed escape or nothing between its
// separators is dropped, and the rest are still read.
std::map<std::string, std::string> ParseFormText(const std::string& text) {
  std::map<std::string, std::string> values;
  size_t start = 0;
  // The last pair sets `start` to size + 1, which ends the loop; an empty text makes one pass that
  // stores nothing.
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    // Plus signs are replaced before decoding, so an encoded plus survives: "a+b%2Bc" becomes "a
    // b+c".
    for (char& c : pair) {
      if (c == '+') c = ' ';
    }
    const size_t equals = pair.find('=');
    std::string name;
    std::string value;
    // Without an equals sign the whole pair is the name and its value stays empty.
    if (!pair.empty() && PercentDecode(pair.substr(0, equals), name) &&
        (equals == std::string::npos || PercentDecode(pair.substr(equals + 1), value))) {
      // emplace does not overwrite, so the first of several equal names is kept.
      values.emplace(name, value);
    }
    start = end + 1;
  }
  return values;
}

WebServices::WebServices(WebServicesOptions options) : options_(std::move(options)) {
  // A record folder used before: numbering goes on after its last event.
  if (options_.recordDir.empty()) return;
  if (DIR* dir = opendir(options_.recordDir.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      int number = 0;
      char end = 0;
      // The last letter is read as a character so that a result of 2 proves that the name matched
      // as far as the "l": "event-000012.xml" gives 12. Text after it is not looked at, so
      // "event-000012.xml.part" takes up its number too.
      if (sscanf(entry->d_name, "event-%d.xm%c", &number, &end) == 2 && end == 'l') {
        recorded_ = std::max(recorded_, number);
      }
    }
    closedir(dir);
  }
}

// Produces the answer first and then marks it with the faults, so the handlers need not know about
// delays, silence or cut connections.
HttpResponse WebServices::Serve(const HttpRequestRecord& request, bool secure) {
  HttpResponse response = Route(request, secure);
  response.faults.delay = options_.faults.delay;
  response.faults.neverAnswer = options_.faults.silentPaths.contains(request.path);
  if (options_.faults.dropBody && request.method != "HEAD") {
    // The length comes from the text in memory, or from the file when the answer names one,
    // because SiteFile leaves `body` empty.
    int64_t size = static_cast<int64_t>(response.body.size());
    struct stat info {};
    if (!response.bodyFile.empty() && stat(response.bodyFile.c_str(), &info) == 0) {
      size = info.st_size;
    }
    // Half the length, rounded down: a body of 1001 bytes is cut after 500. HEAD is left out above
    // since its answer carries no body.
    response.faults.dropAfterBytes = size / 2;
  }
  return response;
}

HttpResponse WebServices::Route(const HttpRequestRecord& request, bool secure) {
  // Where the pages of the sign-in lead back to: this server as the client
  // named it.
  const std::string host = request.Header("Host");
  // Stays empty when Host is missing or holds a character that could end or change the host part
  // of an address, such as "/" or "@". Pages that build absolute addresses refuse an empty origin.
  const std::string origin =
      host.empty() || host.find_first_of("/\\?#@ \r\n") != std::string::npos
          ? std::string()
          : (secure ? "https://" : "http://") + host;
  // Both spellings are compared because paths are matched whole, and the constant ends in a slash.
  if (request.path == kAuthorizePath || request.path == "/zul/authorize/v1") {
    return SignInPage(request, origin);
  }
  if (request.path == kSignInPath) return SignIn(request);
  if (request.path == kTokenPath) return Token(request);
  if (request.path == kEventPath) return Events(request);
  if (request.path == kDelegationWaitPath || request.path == kDelegationBrowserPath ||
      request.path == kDelegationEndPath) {
    return Delegation(request, origin);
  }
  for (const char* page : kRedirectPages) {
    if (request.path == page) {
      if (request.method != "GET" && request.method != "HEAD") {
        return MethodNotAllowed("GET, HEAD");
      }
      return Page(200, "Velna", "<p id=\"redirect\">One moment, please.</p>");
    }
  }
  return SiteFile(request);
}

// Shows the form at once, or first sends the client on the detour that `flow` names. With
// flow=delegation and then=type3 the client goes through the delegation round, comes back with
// flow=type3, is redirected once more and then gets the plain form.
HttpResponse WebServices::SignInPage(const HttpRequestRecord& request,
                                     const std::string& origin) {
  if (request.method != "GET" && request.method != "HEAD") return MethodNotAllowed("GET, HEAD");
  const auto query = ParseFormText(request.query);
  // The type is tested here alone; the form does not carry it on, and SignIn does not ask for it.
  auto type = query.find("response_type");
  if (type == query.end() || type->second != "device" ||
      !ValidSignInRequest(query, request.Header("Host"))) {
    return Page(400, "Sign-in error",
                "<h1>This sign-in request is not valid</h1><p>A device sign-in needs "
                "client_id, device_id, the redirect_uri registered for the client and "
                "response_type=device.</p>");
  }
  const std::string flow = ValueOf(query, "flow");
  if (flow.empty()) return Page(200, "Sign in - Velna", SignInForm(query, ""));
  // The same form under status 401, for clients that treat such a page differently from a 200.
  if (flow == "unauthorized") return Page(401, "Sign in - Velna", SignInForm(query, ""));
  if (origin.empty()) return Page(400, "Sign-in error", "<h1>No host in the request</h1>");
  // ValidSignInRequest has made sure that this address ends in a slash, so page names are appended
  // directly.
  const std::string redirect = ValueOf(query, "redirect_uri");
  std::string location;
  const std::string then = ValueOf(query, "then");
  // `then` may not be "delegation" itself, so a round cannot lead into another one.
  if (flow == "delegation" && (then.empty() || then == "unauthorized" || then == "type3" ||
                               then == "type3-unauthorized")) {
    // `then` travels along without a `flow`, for Delegation to pick up at the end of the round.
    // The inner addresses are encoded whole, or their "&" would split the outer query.
    const std::string settings = SignInQuery(query, "", then);
    location = redirect + "delegation_start?internal_url=" +
               Encode(origin + kDelegationWaitPath + "?" + settings) +
               "&external_url=" + Encode(origin + kDelegationBrowserPath + "?" + settings);
  } else if (flow == "type3" || flow == "type3-unauthorized") {
    // The window's page follows the 14 characters "?external_url=".
    location = redirect + "type3?external_url=" +
               Encode(origin + kAuthorizePath + "?" +
                      SignInQuery(query, flow == "type3" ? "" : "unauthorized"));
  } else {
    return Page(400, "Sign-in error", "<h1>This sign-in flow is not known</h1>");
  }
  HttpResponse response = HttpResponse::Text(302, "");
  response.Header("Location", location);
  response.Header("Cache-Control", "no-store");
  return response;
}

// Serves the three addresses of the round from the same settings. The wait page links to the end
// address, and the end address redirects to the installer; the browser's page leads nowhere.
HttpResponse WebServices::Delegation(const HttpRequestRecord& request,
                                     const std::string& origin) {
  if (request.method != "GET" && request.method != "HEAD") return MethodNotAllowed("GET, HEAD");
  const auto query = ParseFormText(request.query);
  if (!ValidSignInRequest(query, request.Header("Host")) || origin.empty()) {
    return Page(400, "Sign-in error", "<h1>This sign-in request is not valid</h1>");
  }
  if (request.path == kDelegationBrowserPath) {
    return Page(200, "Velna",
                "<h1>Signed in with your browser</h1><p>Go back to the installer to go "
                "on.</p>");
  }
  // The link holds a path without a host, so it stays on the server that showed the page, and it
  // is escaped because the query contains "&".
  if (request.path == kDelegationWaitPath) {
    return Page(200, "Sign in - Velna",
                "<h1>Go on in your browser</h1><p>The sign-in opened in your browser.</p>"
                "<a id=\"continue\" href=\"" +
                    EscapeMarkup(std::string(kDelegationEndPath) + "?" +
                                 SignInQuery(query, "", ValueOf(query, "then"))) +
                    "\">Continue here</a>");
  }
  // The end of the round: back to the installer, which loads the sign-in
  // page in the flow that follows the round.
  HttpResponse response = HttpResponse::Text(302, "");
  // What arrived as `then` goes out as `flow`: then=type3 makes the next sign-in page run the
  // type3 flow, and an empty one brings up the form.
  response.Header("Location", ValueOf(query, "redirect_uri") + "delegation_end?internal_url=" +
                                  Encode(origin + kAuthorizePath + "?" +
                                         SignInQuery(query, ValueOf(query, "then"))));
  response.Header("Cache-Control", "no-store");
  return response;
}

// Takes the posted form, checks the user and redirects back to the client with a fresh device
// token. The settings are tested again because the hidden fields come from the client.
HttpResponse WebServices::SignIn(const HttpRequestRecord& request) {
  if (request.method != "POST") return MethodNotAllowed("POST");
  const auto form = ParseFormText(request.body);
  if (!ValidSignInRequest(form, request.Header("Host"))) {
    return Page(400, "Sign-in error", "<h1>This sign-in request is not valid</h1>");
  }
  auto value = [&](const char* name) { return ValueOf(form, name); };
  User user;
  if (!FindUser(options_.root, value("email"), value("password"), user)) {
    // A failed sign-in is an ordinary page with status 200 that holds the form again, settings
    // included, so the user can retry.
    return Page(200, "Sign in - Velna",
                SignInForm(form, "The e-mail address or the password is not correct."));
  }
  // The token is tied to this client and device, and Token accepts it only from a request that
  // names the same two.
  TokenClaims claims;
  claims.kind = "device";
  claims.userId = user.userId;
  claims.email = user.email;
  claims.name = user.name;
  claims.deviceId = value("device_id");
  claims.clientId = value("client_id");
  HttpResponse response = HttpResponse::Text(302, "");
  std::string location = value("redirect_uri") + "?device_token=" + MakeToken(claims);
  // The client's state comes back after the token.
  if (!value("state").empty()) location += "&state=" + Encode(value("state"));
  response.Header("Location", location);
  response.Header("Cache-Control", "no-store");
  return response;
}

HttpResponse WebServices::Token(const HttpRequestRecord& request) {
  if (request.method != "POST") return MethodNotAllowed("POST");
  // Stands before the form is read, so with this fault even a correct request gets the 401.
  if (options_.faults.tokenUnauthorized) {
    return Json(401, R"({"error":"invalid_client","error_description":"client not accepted"})");
  }
  const auto form = ParseFormText(request.body);
  auto value = [&](const char* name) { return ValueOf(form, name); };
  TokenClaims claims;
  // The order matters: ReadToken fills `claims`, which the comparisons after it use. The client
  // secret need only be present; its value is not compared.
  const bool valid = value("grant_type") == "device" && !value("client_secret").empty() &&
                     ReadToken(value("device_token"), claims) && claims.kind == "device" &&
                     claims.clientId == value("client_id") &&
                     claims.deviceId == value("device_id");
  if (!valid) {
    return Json(400, R"({"error":"invalid_grant","error_description":"device token refused"})");
  }
  // The profile is built from the token's claims, without another look at the users file.
  return Json(200, MakeProfileJson(claims));
}

// Acknowledges each event of a posted list by its guid. A body that is not XML or holds no guid is
// refused as a whole, and nothing is recorded or counted.
HttpResponse WebServices::Events(const HttpRequestRecord& request) {
  if (request.method != "POST") return MethodNotAllowed("POST");
  VORERaruz::XMLParser parser;
  std::vector<std::string> guids;
  if (!parser.initWithXMLString(request.body) ||
      !parser.stringValueListForXQuery("/eventList/HostedServicesEvent/eventGuid", guids,
                                       nullptr) ||
      guids.empty()) {
    return HttpResponse::Text(400, "not an event list");
  }
  // The request is stored as one file, while the count grows by its guids: a list of three events
  // adds one file and 3 to the count.
  RecordEvent(request.body);
  eventCount_ += static_cast<int>(guids.size());
  std::string ack = "<EventListAck>";
  // Each guid is copied, since the wrong-case fault changes it before it is written into the
  // answer.
  for (std::string guid : guids) {
    if (options_.faults.ackWrongCase) {
      for (char& c : guid) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    ack += "<EventAck eventGuid=\"" + EscapeMarkup(guid) + "\"/>";
  }
  ack += "</EventListAck>";
  return Typed(200, "application/xml", ack);
}

void WebServices::RecordEvent(const std::string& body) {
  if (options_.recordDir.empty()) return;
  // Held until the function returns, so that simultaneous requests get different numbers and their
  // files are written one after another.
  std::lock_guard<std::mutex> lock(recordMutex_);
  // Large enough for any number: 7 characters before it, up to 10 digits, 4 after it and the
  // closing zero make 22.
  char name[32];
  snprintf(name, sizeof(name), "/event-%06d.xml", ++recorded_);
  const std::string path = options_.recordDir + name;
  const std::string partial = path + ".part";
  {
    // O_NOFOLLOW refuses a link that lies at this name, and the mode keeps the recorded event
    // readable to its owner alone.
    velna::ScopedFd fd(
        open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return;
    size_t written = 0;
    // write may take fewer bytes than offered, so the loop goes on from where it stopped. An error
    // returns before the rename, and no file with the final name appears.
    while (written < body.size()) {
      const ssize_t n = write(fd.get(), body.data() + written, body.size() - written);
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
  }
  // Whole files only: a reader never sees a half-written event.
  (void)rename(partial.c_str(), path.c_str());
}

// Maps the request path to a file below the site folder and hands over its name, not its content.
HttpResponse WebServices::SiteFile(const HttpRequestRecord& request) {
  if (request.method != "GET" && request.method != "HEAD") return MethodNotAllowed("GET, HEAD");
  std::string path;
  // Decoding comes before the tests, so that "%2e%2e" is judged as "..". A zero byte would end the
  // path early in the C calls below.
  if (!PercentDecode(request.path, path) || path.empty() || path[0] != '/' ||
      path.find('\0') != std::string::npos) {
    return HttpResponse::Text(400, "bad path");
  }
  // Walks the parts between slashes, starting after the first one: "/a/../b" gives "a" and then
  // "..", which is refused.
  for (size_t start = 1; start <= path.size();) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string segment = path.substr(start, end - start);
    if (segment == ".." || segment == ".") return HttpResponse::Text(400, "bad path");
    start = end + 1;
  }
  // The site folder is resolved as well, because the prefix test compares real paths and the root
  // may itself be reached through a link. The slash added there keeps a neighbour such as
  // "site-old" from matching "site".
  const std::string site = RealPath(options_.root + "/site");
  std::string file = RealPath(options_.root + "/site" + path);
  struct stat info {};
  if (!file.empty() && stat(file.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    // Resolved once more, since index.html may be a link too; a folder without one gives an empty
    // path and thus a 404.
    file = RealPath(file + "/index.html");
  }
  // Links inside the site may not lead out of it.
  if (site.empty() || file.empty() || !StartsWith(file, site + "/") ||
      stat(file.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return HttpResponse::Text(404, "not found");
  }
  HttpResponse response;
  response.bodyFile = file;
  char etag[64];
  // Size and modification time in nanoseconds, both in hexadecimal, so a file that is rewritten
  // gets a new tag without its content being read. A size of 255 begins the tag with "ff-".
  snprintf(etag, sizeof(etag), "\"%llx-%llx\"", static_cast<unsigned long long>(info.st_size),
           static_cast<unsigned long long>(info.st_mtim.tv_sec) * 1000000000ULL +
               static_cast<unsigned long long>(info.st_mtim.tv_nsec));
  response.etag = etag;
  // Uses the resolved name, so a request for a folder gets the type of its index.html.
  response.Header("Content-Type", ContentTypeOf(file));
  return response;
}

}  // namespace velna::standins
