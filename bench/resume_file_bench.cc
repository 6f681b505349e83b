// Reading the headers block of the download engine's resume file
// (RQMDFileManager::readHeaders): a file of n empty header entries
// ("@START@@END@"), up to the reader's 1 MB cap, and for scale a file of the
// same size holding a few long headers. Medians of 5 reads.
//
// Usage: resume_file_bench [entries...]   (default 1000 10000 87000)

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "download_engine/files/rqmd_file_manager.h"

namespace {

// A resume file of no progress records: the signature line, then the block.
bool WriteResumeFile(const std::string& path, const std::string& block) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << RQMDFileManager::kSignature << '\n';
  out.seekp(static_cast<std::streamoff>(RQMDFileManager::headersOffset(0)));
  out << block;
  return static_cast<bool>(out);
}

// Median milliseconds of five reads; `entries` gets the number of headers read.
double MedianReadMs(const std::string& path, size_t* entries) {
  std::vector<double> times;
  for (int run = 0; run < 5; ++run) {
    RQMDFileManager manager;
    if (!manager.init(path)) return -1;
    std::map<std::string, std::string> headers;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = manager.readHeaders(headers);
    const auto stop = std::chrono::steady_clock::now();
    (void)manager.close();
    if (!ok) return -1;
    *entries = headers.size();
    times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void Report(const char* kind, const std::string& path, const std::string& block) {
  if (!WriteResumeFile(path, block)) {
    std::printf("%-14s could not write %s\n", kind, path.c_str());
    return;
  }
  size_t read = 0;
  const double ms = MedianReadMs(path, &read);
  std::printf("%-14s %9zu bytes %7zu headers read %10.2f ms\n", kind, block.size(), read, ms);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1000, 10000, 87000};
  char folder[] = "/tmp/resume_file_bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  const std::string path = std::string(folder) + "/download.rqmd";
  for (size_t count : counts) {
    // Empty entries: each has no key and no value, so they all fill one
    // header; the reader still walks every one.
    std::string block = "<headers>";
    for (size_t i = 0; i < count; ++i) block += "@START@@END@";
    block += "</headers>";
    Report("empty entries", path, block);
    std::map<std::string, std::string> few;
    for (int i = 0; i < 4; ++i) {
      few["X-Header-" + std::to_string(i)] = std::string(count * 3, 'v');
    }
    Report("long headers", path, RQMDFileManager::buildHeadersBlock(few));
  }
  unlink(path.c_str());
  rmdir(folder);
  return 0;
}
