#pragma once

#include "foundation/http/internal/curl_transfer.h"

namespace VORERaruz::internal {

// The connector's result code for a transfer that libcurl ended with an
// error (result.code != CURLE_OK): the one table from libcurl's errors to
// the connector's codes (docs/platform.md shows it).
int MapTransferError(const TransferResult& result);

}  // namespace VORERaruz::internal
