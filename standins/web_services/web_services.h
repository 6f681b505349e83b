#pragma once

// The stand-in of the maker's web services: one request handler for every
// service the installer calls, served on loopback by the program
// velna-web-services (main.cc, docs/standins.md).
//
// What it answers:
// - the identity service: the device sign-in page ("/zul/authorize/v1/"),
//   whose form posts to "/zul/authorize/v1/signin" and is redirected to
//   "<redirect_uri>?device_token=<token>[&state=<state>]"; the "flow" of
//   the sign-in page's query leads through a delegation round or the
//   separate sign-in window first, or answers the form with 401; the pages
//   of the redirect base ("/type3", "/delegation_start"...); the token endpoint
//   ("/zul/token/v1"), which exchanges a device token for the profile JSON;
// - the event service ("/hsmessaging/rest"): acknowledges every event of a
//   posted event list and, when a record folder is given, keeps each posted
//   body there as "event-000001.xml", "event-000002.xml"... in arrival order;
// - every other GET or HEAD: a file of the fixtures' "site" folder by its
//   path (the product catalog, the applications answer, the feature flags,
//   the network-check page, the package CDN's manifests, validation data and
//   ZIPs), with ETag, If-None-Match and single byte ranges.
//
// The users who may sign in are listed in "<root>/identity/users.json":
// [{"email": ..., "password": ..., "userId": ..., "name": ...}, ...].
//
// Threads: Serve() may run on many connection threads at once.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "testing/http/test_http_server.h"

namespace velna::standins {

// Misbehaviour for tests and demonstrations.
struct WebServicesFaults {
  // The token endpoint answers 401.
  bool tokenUnauthorized = false;
  // Acknowledgements carry the event GUIDs in upper case (so they match no
  // event).
  bool ackWrongCase = false;
  // Every answer waits this long before its status line.
  std::chrono::milliseconds delay{0};
  // Every answer announces its whole body and the connection closes after
  // half of it.
  bool dropBody = false;
  // Requests to these paths (such as the catalog's "/core/v4/products/all")
  // are read and never answered: the connection stays open until the client
  // closes it or the server stops.
  std::set<std::string> silentPaths;
};

struct WebServicesOptions {
  std::string root;       // the fixtures folder
  std::string recordDir;  // where posted event bodies are kept ("" = nowhere)
  WebServicesFaults faults;
};

class WebServices {
 public:
  explicit WebServices(WebServicesOptions options);
  WebServices(const WebServices&) = delete;
  WebServices& operator=(const WebServices&) = delete;

  // `secure`: the request came over TLS (the pages name this server's
  // address with the scheme it was reached by).
  velna::testing::HttpResponse Serve(const velna::testing::HttpRequestRecord& request,
                                     bool secure = false);

  // Events acknowledged so far.
  int EventCount() const { return eventCount_.load(); }

 private:
  velna::testing::HttpResponse Route(const velna::testing::HttpRequestRecord& request,
                                     bool secure);
  velna::testing::HttpResponse SignInPage(const velna::testing::HttpRequestRecord& request,
                                          const std::string& origin);
  velna::testing::HttpResponse Delegation(const velna::testing::HttpRequestRecord& request,
                                          const std::string& origin);
  velna::testing::HttpResponse SignIn(const velna::testing::HttpRequestRecord& request);
  velna::testing::HttpResponse Token(const velna::testing::HttpRequestRecord& request);
  velna::testing::HttpResponse Events(const velna::testing::HttpRequestRecord& request);
  velna::testing::HttpResponse SiteFile(const velna::testing::HttpRequestRecord& request);
  void RecordEvent(const std::string& body);

  const WebServicesOptions options_;
  std::mutex recordMutex_;  // orders the recorded event files
  int recorded_ = 0;
  std::atomic<int> eventCount_{0};
};

// Splits "a=1&b=%41" into its decoded pairs ("+" is a blank); a name given
// twice keeps its first value.
std::map<std::string, std::string> ParseFormText(const std::string& text);

// Undoes percent-encoding ("+" stays); false for a broken escape.
bool PercentDecode(const std::string& text, std::string& out);

}  // namespace velna::standins
