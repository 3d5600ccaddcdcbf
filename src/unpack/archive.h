// Archives and whole-file compression, read through libarchive: zip, 7z,
// tar, LHA/LZH, cab, ISO 9660, cpio and ar archives, each also inside gzip,
// bzip2, xz, lzma, zstd or compress; and a file that is only compressed
// (read as one member).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/files.h"

struct archive;

namespace vrk::unpack {

class ArchiveReader {
 public:
  // Opens `input` (which must outlive the reader); nothing when it is no
  // archive and no compressed file. Throws nothing.
  static std::unique_ptr<ArchiveReader> Open(InputSource& input);
  ~ArchiveReader();
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;

  // "zip", "7z", "tar", "lha", "cab", "iso9660", "cpio", "ar"; with a
  // compression outside, "tar+gzip"; for a file that is only compressed,
  // the compression: "gzip", "bzip2", "xz", "lzma", "zstd", "compress".
  const std::string& kind() const { return kind_; }
  // True for a file that is only compressed: its one member is the whole
  // decompressed file.
  bool compressed_file() const { return compressed_file_; }

  // Moves to the next member that is a regular file. False at the end, or
  // when the archive is damaged (then error() says how).
  bool Next();
  // The current member's path as stored.
  const std::string& name() const { return name_; }
  // Reads the current member's data on from where the last read stopped:
  // the byte count, 0 at its end, -1 when it is damaged (error() says how).
  long Read(std::span<uint8_t> out);
  const std::string& error() const { return error_; }

 private:
  ArchiveReader() = default;
  // raw: only as a file that may be compressed.
  static std::unique_ptr<ArchiveReader> Open(InputSource& input, bool raw);
  struct Callbacks;

  ::archive* archive_ = nullptr;
  std::unique_ptr<Callbacks> callbacks_;
  std::string kind_;
  bool compressed_file_ = false;
  bool pending_ = false;  // the first header, read by Open, not yet handed out
  bool ended_ = false;
  std::string name_;
  std::string error_;
};

}  // namespace vrk::unpack
