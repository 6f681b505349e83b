#pragma once

#include <cstddef>
#include <string>

// The proxy credentials that the web views answer proxy challenges with, and
// the list of live views. All views share one pair; the last
// setProxyCrdentials wins. When the last view leaves, the pair is forgotten,
// so the next view starts with the credentials of its own creation.
//
// Credentials are given only to a proxy that asks for them (a 407
// challenge), never sent with every request.
//
// Threads: every function may be called from any thread (one lock).
class HTMLViewProxyManager {
 public:
  struct Credentials {
    std::string userName;
    std::string password;
  };

  // Replaces the shared pair (the name is spelled as the system has it).
  static void setProxyCrdentials(const std::string& userName, const std::string& password);
  static Credentials getProxyCredentials();
  // Adds `view` unless it is already listed.
  static void addWebViewReference(const void* view);
  // Removes `view`; when no view is left, the pair is forgotten.
  static void removeWebViewReference(const void* view);
  static size_t webViewCount();
};
