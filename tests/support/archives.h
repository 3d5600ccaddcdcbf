// Archives, compressed files and zlib streams made in tests with libarchive's
// and zlib's own writers. Formats and filters are libarchive's codes
// (ARCHIVE_FORMAT_ZIP, ARCHIVE_FILTER_GZIP, ...).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vrk::test {

using Members = std::vector<std::pair<std::string, std::vector<uint8_t>>>;

// An archive of the members, each a regular file under its path.
// ARCHIVE_FORMAT_AR_GNU makes an SVR4 (GNU) ar archive.
std::vector<uint8_t> MakeArchive(int format, int filter, const Members& members);

// A file that is only compressed.
std::vector<uint8_t> MakeCompressed(int filter, const std::vector<uint8_t>& bytes);

// A zlib stream (deflate, the best compression).
std::vector<uint8_t> MakeZlibStream(const std::vector<uint8_t>& bytes);

}  // namespace vrk::test
