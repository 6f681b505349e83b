#pragma once

#include "testing/http/loopback_server.h"
#include "testing/http/test_certificates.h"

namespace velna::testing {

// A stream factory that makes a loopback server speak TLS (1.2 or 1.3) with
// `identity`. The handshake runs on the connection's thread; a client that
// rejects the certificate ends the connection before any request is read, so
// such a connection shows in ConnectionCount() but not in the request log.
StreamFactory MakeTlsStreamFactory(const TlsIdentity& identity);

}  // namespace velna::testing
