// ZIP extraction benchmark helper, run by bench/unzip_bench.
//
// Usage:
//   unzip_extract_bench make <archive> [files] [archive MiB]
//       writes a package-like archive: <files> files (default 10000) in 100
//       folders, a mix of compressible text and incompressible data, sized
//       so the archive is about <archive MiB> (default 1024)
//   unzip_extract_bench extract <archive> <destination> [threads]
//       extracts it with UnzipHandler and prints the seconds taken

#include <minizip/zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "package_manager/extract/unzip_handler.h"

namespace {

// One archive entry ready to be written: `compressed` holds the exact bytes that go into the
// archive, raw deflate or plain, while `size` and `crc` describe the data before compression,
// which a raw zip write cannot work out itself.
struct Item {
  std::string name;
  std::string compressed;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool deflated = false;
};

// Xorshift step: the same start state gives the same sequence, so equal arguments produce equal
// file contents. The state must not be 0, because shifts and XORs of 0 stay 0.
uint64_t Next(uint64_t& state) {
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Text of words (compresses to about a third) or noise (does not compress).
std::string Content(size_t size, uint64_t seed, bool text) {
  static const char* kWords[] = {
      "install", "package",  "version", "folder", "resource", "library", "update",  "bundle",
      "the",     "of",       "and",     "data",   "config",   "value",   "string",  "return",
      "include", "function", "const",   "static", "class",    "public",  "private", "struct"};
  std::string out;
  out.reserve(size + 16);
  // The added 1 keeps seed 0 from giving the zero state that Next cannot leave.
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  if (text) {
    while (out.size() < size) {
      const uint64_t r = Next(state);
      out += kWords[r % 24];
      out += (r >> 8) % 11 == 0 ? '\n' : ' ';
      if ((r >> 16) % 7 == 0) out += std::to_string((r >> 24) % 100000);
    }
  } else {
    while (out.size() < size) {
      const uint64_t r = Next(state);
      out.append(reinterpret_cast<const char*>(&r), sizeof r);
    }
  }
  out.resize(size);
  return out;
}

void Prepare(Item& item, uint64_t seed, size_t size, bool text) {
  const std::string data = Content(size, seed, text);
  item.size = data.size();
  item.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  z_stream stream{};
  // Window bits of -15 give raw deflate without a zlib header or trailer, the form a zip entry
  // holds; Make passes the matching -MAX_WBITS.
  deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Room for the worst case lets the single deflate call below finish the whole stream; the buffer
  // is then cut to the bytes produced.
  item.compressed.resize(deflateBound(&stream, data.size()));
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(item.compressed.data());
  stream.avail_out = static_cast<uInt>(item.compressed.size());
  deflate(&stream, Z_FINISH);
  item.compressed.resize(stream.total_out);
  deflateEnd(&stream);
  // Small or noisy data can grow: 1 byte deflates to 3, so it is stored. Equal sizes are stored
  // too.
  item.deflated = item.compressed.size() < data.size();
  if (!item.deflated) item.compressed = data;  // stored, as zip tools do
}

int Make(const std::string& archive, size_t files, double archiveMiB) {
  // Sizes log-uniform from 2 KiB to 2 MiB; 30 % of the files are noise.
  std::vector<size_t> sizes(files);
  std::vector<bool> text(files);
  uint64_t state = 42;
  double expected = 0;
  for (size_t i = 0; i < files; ++i) {
    const double u = static_cast<double>(Next(state) % 1000000) / 1e6;
    // u lies in [0, 1): 0 gives 2 KiB, 0.5 gives 2048 * 32 = 64 KiB, and values near 1 stay just
    // under 2 MiB.
    sizes[i] = static_cast<size_t>(2048.0 * std::pow(1024.0, u));
    text[i] = Next(state) % 10 >= 3;
    expected += sizes[i] * (text[i] ? 0.25 : 1.0);
  }
  // Text was counted at a quarter of its size, noise in full. If that sum is 2048 MiB and 1024 are
  // asked for, the scale is 0.5 and sizes are halved, so final sizes may leave the range above.
  // The minimum of 1 keeps files from becoming empty.
  const double scale = archiveMiB * 1048576.0 / expected;
  for (size_t& size : sizes) size = std::max<size_t>(1, static_cast<size_t>(size * scale));

  zipFile zip = zipOpen64(archive.c_str(), APPEND_STATUS_CREATE);
  if (!zip) {
    std::fprintf(stderr, "cannot create %s\n", archive.c_str());
    return 1;
  }
  // Compress on every processor, write in order.
  const size_t workers = std::max(1u, std::thread::hardware_concurrency());
  // Prepared entries are held for one batch at a time, which bounds the memory a large archive
  // needs.
  constexpr size_t kBatch = 256;
  int status = 0;
  for (size_t start = 0; start < files && status == 0; start += kBatch) {
    const size_t end = std::min(files, start + kBatch);
    std::vector<Item> items(end - start);
    std::atomic<size_t> next{start};
    std::vector<std::thread> threads;
    for (size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        // The atomic counter hands each index to one worker, so no two threads write the same
        // item. The seed depends on the index alone, so contents do not vary with the number of
        // threads.
        for (size_t i = next++; i < end; i = next++)
          Prepare(items[i - start], i + 1, sizes[i], text[i]);
      });
    }
    for (auto& thread : threads) thread.join();
    for (size_t i = start; i < end; ++i) {
      Item& item = items[i - start];
      char name[64];
      std::snprintf(name, sizeof name, "package/d%02zu/file%05zu.%s", i % 100, i,
                    text[i] ? "txt" : "bin");
      zip_fileinfo info{};
      // The upper 16 bits carry the Unix mode: a regular file, 0644.
      info.external_fa = (0100644u << 16);
      const int method = item.deflated ? Z_DEFLATED : 0;
      // Raw mode (the 1 after the level) writes the bytes as they are, which is why the close call
      // must supply the uncompressed size and CRC.
      if (zipOpenNewFileInZip4_64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, method, 6,
                                  1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                  (3 << 8) | 30, 0, item.size >= 0xFFFFFFFFu) != ZIP_OK ||
          zipWriteInFileInZip(zip, item.compressed.data(),
                              static_cast<unsigned>(item.compressed.size())) != ZIP_OK ||
          zipCloseFileInZipRaw64(zip, item.size, item.crc) != ZIP_OK) {
        status = 1;
        break;
      }
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK) status = 1;
  if (status) std::fprintf(stderr, "cannot write %s\n", archive.c_str());
  return status;
}

// 0 threads leaves the handler's own setting. The time is printed even when extraction fails, so
// callers must check the exit code.
int Extract(const std::string& archive, const std::string& destination, unsigned threads) {
  velna::PackageDownloadManager::UnzipHandler handler;
  if (threads) handler.setThreadCount(threads);
  const auto start = std::chrono::steady_clock::now();
  const bool ok = handler.unzip(archive.c_str(), destination.c_str(), false,
                                velna::PackageDownloadManager::UnzipHandler::kEntryMode);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", seconds);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "make" && argc >= 3) {
    return Make(argv[2], argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 10000,
                argc > 4 ? std::strtod(argv[4], nullptr) : 1024.0);
  }
  if (command == "extract" && argc >= 4) {
    return Extract(argv[2], argv[3],
                   argc > 4 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : 0);
  }
  std::fprintf(stderr,
               "usage: unzip_extract_bench make <archive> [files] [archive MiB]\n"
               "       unzip_extract_bench extract <archive> <destination> [threads]\n");
  return 2;
}
