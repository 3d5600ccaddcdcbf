/*
 * Builds test inputs in memory. MakeArchive and MakeCompressed drive a libarchive writer whose
 * output callback, Append, copies each block into the caller's vector; MakeZlibStream calls zlib's
 * compress2 directly. MakeArchive reports setup and header failures as GoogleTest expectations and
 * keeps going, while MakeCompressed checks no return codes.
 */
#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>

namespace vrk::test {
namespace {

// libarchive write callback. `data` is the client pointer given to archive_write_open (the output
// vector). Returning the full length tells libarchive the whole block was taken.
la_ssize_t Append(archive*, void* data, const void* buffer, size_t length) {
  auto* bytes = static_cast<std::vector<uint8_t>*>(data);
  bytes->insert(bytes->end(), static_cast<const uint8_t*>(buffer), static_cast<const uint8_t*>(buffer) + length);
  return static_cast<la_ssize_t>(length);
}

}  // namespace

std::vector<uint8_t> MakeArchive(int format, int filter, const Members& members) {
  std::vector<uint8_t> out;
  archive* a = archive_write_new();
  if (format == ARCHIVE_FORMAT_AR_GNU) {
    EXPECT_EQ(archive_write_set_format_ar_svr4(a), ARCHIVE_OK);
  } else {
    EXPECT_EQ(archive_write_set_format(a, format), ARCHIVE_OK) << archive_error_string(a);
  }
  if (filter != ARCHIVE_FILTER_NONE) {
    EXPECT_EQ(archive_write_add_filter(a, filter), ARCHIVE_OK);
  }
  if (format == ARCHIVE_FORMAT_ISO9660) archive_write_set_option(a, "iso9660", "rockridge", "1");
  if (format == ARCHIVE_FORMAT_7ZIP) archive_write_set_option(a, "7zip", "compression-level", "1");
  // Pads the last block only to a multiple of one byte, so the output ends right after the data
  // instead of being padded out to a full block.
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open(a, &out, nullptr, Append, nullptr), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& [name, bytes] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    // A fixed mtime keeps the bytes the same from run to run.
    archive_entry_set_mtime(e, 1000000000, 0);
    EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, bytes.data(), bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<uint8_t> MakeCompressed(int filter, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  archive* a = archive_write_new();
  // The raw format writes the data of a single entry with no archive framing, so the output is
  // only the filter's stream.
  archive_write_set_format_raw(a);
  archive_write_add_filter(a, filter);
  archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, Append, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_filetype(e, AE_IFREG);
  archive_write_header(a, e);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<uint8_t> MakeZlibStream(const std::vector<uint8_t>& bytes) {
  // compressBound is zlib's worst-case size. compress2 writes the real length into `size`, and the
  // vector is then cut to it.
  std::vector<uint8_t> out(compressBound(bytes.size()));
  uLongf size = out.size();
  EXPECT_EQ(compress2(out.data(), &size, bytes.data(), bytes.size(), 9), Z_OK);
  out.resize(size);
  return out;
}

}  // namespace vrk::test
