#include "testing/http/gzip.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace velna::testing {

std::string GzipText(const std::string& text) {
  z_stream stream{};
  // 31 = 15 window bits + 16: gzip header and trailer instead of zlib's.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    fprintf(stderr, "GzipText: deflateInit2 failed\n");
    abort();
  }
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    fprintf(stderr, "GzipText: deflate failed\n");
    abort();
  }
  return out;
}

std::string DamagedGzipText(const std::string& text) {
  std::string gzip = GzipText(text);
  // Keep the 10-byte header so the body still looks like gzip, then break
  // the deflate stream: 0xff bytes start a block of the reserved type 3.
  for (size_t i = 10; i < gzip.size() && i < 30; ++i) gzip[i] = static_cast<char>(0xff);
  return gzip;
}

}  // namespace velna::testing
