#pragma once

// What a download left on the server's log and on disk, for tests of
// downloads that resume.

#include <cstdint>
#include <string>
#include <vector>

#include "testing/http/http_wire.h"

namespace velna::testing {

// Bytes the GETs of `requests` to `path` asked for: a range its length (the
// download engine's two-byte range probe left out), a GET without one the
// whole file's `fileSize`.
uint64_t BytesAskedFor(const std::vector<HttpRequestRecord>& requests, const std::string& path,
                       uint64_t fileSize);

// Segments of `segmentSize` bytes that the download engine's resume record
// (a "<name>.rqmdownload.rqmd" file) marks complete, among the first
// `segments`; 0 when there is no such file.
int RecordedSegments(const std::string& resumeFile, uint64_t segments, uint64_t segmentSize);

// The one resume record in `folder` ("" when there is none).
std::string ResumeRecordIn(const std::string& folder);

}  // namespace velna::testing
