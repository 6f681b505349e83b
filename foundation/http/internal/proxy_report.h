#pragma once

namespace VORERaruz::internal {

// Logs which proxies the environment sets (http_proxy, https_proxy,
// all_proxy, with their upper-case forms where libcurl reads them), as
// host and port only: credentials in a proxy URL never reach the log.
// `logger` as for UtilLogTo.
void LogProxySettings(void* logger);

}  // namespace VORERaruz::internal
