#include "download_engine/http/internal/curl_process_state.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

#include "download_engine/engine_log.h"
#include "foundation/system/user_file_access.h"

namespace DLEHTTPCommunicator::internal {
namespace {

// One lock per kind of shared data, as libcurl asks: it never holds two
// locks of the same kind at once, and different kinds may be held together.
// Shared and single access both take the lock.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void*) {
  g_shareLocks[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void*) { g_shareLocks[data].unlock(); }

CURLSH* MakeShare() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURLSH* share = curl_share_init();
  if (share == nullptr) return nullptr;
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  // A new connection to a server another thread already talked to resumes
  // that TLS session: an abbreviated handshake instead of a full one.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // Connections themselves are never shared here: libcurl does not support
  // a shared connection cache across concurrent threads. Each download
  // thread keeps its own (TransferContext).
  return share;
}

CURLcode AddCaFile(CURL*, void* sslContext, void*) {
  const char* file = getenv("VELNA_CA_FILE");
  if (file == nullptr || *file == '\0') return CURLE_OK;
  auto* context = static_cast<SSL_CTX*>(sslContext);
  // The bundle is the run's own: read as the process, also on a download
  // thread that writes as the console user.
  VORERaruz::ScopedProcessFileAccess asProcess;
  if (SSL_CTX_load_verify_locations(context, file, nullptr) != 1) {
    dle::LogError("Could not load the CA bundle %s", file);
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

}  // namespace

CURLSH* SharedCurlState() {
  // Never cleaned up: handles of other threads may use it until exit.
  static CURLSH* const share = MakeShare();
  return share;
}

std::timed_mutex& NtlmMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

void ApplyTlsSettings(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, AddCaFile);
}

}  // namespace DLEHTTPCommunicator::internal
