#pragma once

#include <curl/curl.h>

#include <mutex>

namespace DLEHTTPCommunicator::internal {

// The share handle through which every engine request of the process keeps
// one cookie store, one DNS cache and one TLS session cache. Made on first
// use, kept until exit; its locks make it safe on any number of threads.
CURLSH* SharedCurlState();

// Serialises NTLM proxy handshakes of all engine requests in the process
// ("DLEHTTPCommunicator::HttpCommunicator::NTLM").
std::timed_mutex& NtlmMutex();

// Installs the TLS set-up of engine requests on `easy`: peer and host
// verification on, and the CA bundle named by VELNA_CA_FILE added to the
// default trust store.
void ApplyTlsSettings(CURL* easy);

}  // namespace DLEHTTPCommunicator::internal
