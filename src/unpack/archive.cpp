#include "unpack/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "unpack/budget.h"
#include "unpack/finder.h"
#include "unpack/outcome.h"

namespace vrk::unpack {

// libarchive pulls the input through these, in pieces; a read error of the
// input ends the archive as damaged rather than crossing libarchive's C code
// as an exception.
struct ArchiveReader::Callbacks {
  InputSource& input;
  uint64_t position = 0;
  ScratchBuffer buffer{64 * 1024};

  explicit Callbacks(InputSource& in) : input(in) {}

  static la_ssize_t Read(::archive*, void* data, const void** out) {
    auto& self = *static_cast<Callbacks*>(data);
    try {
      size_t got = self.input.ReadAt(self.position, self.buffer.span());
      self.position += got;
      *out = self.buffer.data();
      return static_cast<la_ssize_t>(got);
    } catch (...) {
      return -1;
    }
  }
  static la_int64_t Skip(::archive*, void* data, la_int64_t request) {
    auto& self = *static_cast<Callbacks*>(data);
    uint64_t size = self.input.Size();
    uint64_t step = std::min<uint64_t>(static_cast<uint64_t>(request), size - std::min(size, self.position));
    self.position += step;
    return static_cast<la_int64_t>(step);
  }
  static la_int64_t Seek(::archive*, void* data, la_int64_t offset, int whence) {
    auto& self = *static_cast<Callbacks*>(data);
    int64_t base = whence == SEEK_SET ? 0
                   : whence == SEEK_CUR ? static_cast<int64_t>(self.position)
                                        : static_cast<int64_t>(self.input.Size());
    int64_t target = base + offset;
    if (target < 0) return ARCHIVE_FATAL;
    self.position = static_cast<uint64_t>(target);
    return target;
  }
};

namespace {

const char* FormatName(int format) {
  switch (format & ARCHIVE_FORMAT_BASE_MASK) {
    case ARCHIVE_FORMAT_ZIP: return "zip";
    case ARCHIVE_FORMAT_7ZIP: return "7z";
    case ARCHIVE_FORMAT_TAR: return "tar";
    case ARCHIVE_FORMAT_LHA: return "lha";
    case ARCHIVE_FORMAT_CAB: return "cab";
    case ARCHIVE_FORMAT_ISO9660: return "iso9660";
    case ARCHIVE_FORMAT_CPIO: return "cpio";
    case ARCHIVE_FORMAT_AR: return "ar";
    default: return nullptr;
  }
}

const char* FilterName(int filter) {
  switch (filter) {
    case ARCHIVE_FILTER_GZIP: return "gzip";
    case ARCHIVE_FILTER_BZIP2: return "bzip2";
    case ARCHIVE_FILTER_XZ: return "xz";
    case ARCHIVE_FILTER_LZMA: return "lzma";
    case ARCHIVE_FILTER_ZSTD: return "zstd";
    case ARCHIVE_FILTER_COMPRESS: return "compress";
    default: return nullptr;
  }
}

// The number of entries a zip file's central directory states, from the
// end-of-central-directory record in its last 64 KiB (0xFFFF for a zip64
// archive, which keeps the true count elsewhere); 0 when there is none.
uint64_t ZipEntries(InputSource& input) {
  constexpr size_t kRecord = 22;
  constexpr size_t kEntriesAt = 10;
  const uint64_t size = input.Size();
  if (size < kRecord) return 0;
  const uint64_t from = size - std::min<uint64_t>(size, 65535 + kRecord);
  std::vector<uint8_t> tail(static_cast<size_t>(size - from));
  tail.resize(input.ReadAt(from, tail));
  for (size_t i = tail.size() >= kRecord ? tail.size() - kRecord + 1 : 0; i-- > 0;) {
    if (tail[i] == 'P' && tail[i + 1] == 'K' && tail[i + 2] == 5 && tail[i + 3] == 6) {
      return tail[i + kEntriesAt] | (uint64_t{tail[i + kEntriesAt + 1]} << 8);
    }
  }
  return 0;
}

// The window a whole-file compression asks its decoder to hold, as its
// header states it: zstd (the first frame), lzma (the properties' dictionary
// size) and xz (the LZMA2 filter of the first block); 0 when the bytes begin
// with none of these or the header does not say. libarchive's decoders
// allocate what the header asks for, so it is looked at before they run.
uint64_t StatedWindow(InputSource& input) {
  uint8_t head[64] = {};
  const size_t got = input.ReadAt(0, head);
  const std::optional<StreamKind> kind = HeaderKind(std::span<const uint8_t>(head, got));
  if (!kind || got < 6) return 0;
  if (*kind == StreamKind::kZstd) {
    const uint8_t descriptor = head[4];
    const bool single_segment = (descriptor & 0x20) != 0;
    if (!single_segment) {
      const uint8_t w = head[5];
      const uint64_t base = uint64_t{1} << (10 + (w >> 3));
      return base + (base / 8) * (w & 7);
    }
    // The window is the frame's content size; the dictionary id comes first.
    static constexpr size_t kIdBytes[] = {0, 1, 2, 4};
    static constexpr size_t kSizeBytes[] = {1, 2, 4, 8};
    const size_t at = 5 + kIdBytes[descriptor & 3];
    const size_t n = kSizeBytes[descriptor >> 6];
    if (at + n > got) return 0;
    uint64_t size = 0;
    for (size_t i = 0; i < n; ++i) size |= uint64_t{head[at + i]} << (8 * i);
    return n == 2 ? size + 256 : size;
  }
  if (*kind == StreamKind::kLzma) {
    return uint64_t{head[1]} | (uint64_t{head[2]} << 8) | (uint64_t{head[3]} << 16) |
           (uint64_t{head[4]} << 24);
  }
  if (*kind == StreamKind::kXz && got >= 12 + 6 && head[12] != 0) {
    // Block header: size, flags, optional sizes (multibyte numbers), then
    // each filter's id, properties size and properties.
    size_t at = 13;
    const uint8_t flags = head[at++];
    auto number = [&](uint64_t& value) {
      value = 0;
      for (int i = 0; i < 9 && at < got; ++i) {
        const uint8_t b = head[at++];
        value |= uint64_t{b & 0x7Fu} << (7 * i);
        if ((b & 0x80) == 0) return true;
      }
      return false;
    };
    uint64_t ignored = 0;
    if ((flags & 0x40) && !number(ignored)) return 0;
    if ((flags & 0x80) && !number(ignored)) return 0;
    for (int filter = 0; filter <= (flags & 3); ++filter) {
      uint64_t id = 0;
      uint64_t properties = 0;
      if (!number(id) || !number(properties) || properties > got - at) return 0;
      if (id == 0x21 && properties == 1) {
        const uint8_t d = head[at];
        if (d > 40) return UINT64_MAX;
        return d == 40 ? 0xFFFFFFFFu : (uint64_t{2} | (d & 1)) << (d / 2 + 11);
      }
      at += properties;
    }
  }
  return 0;
}

// A zip archive is read from its central directory, which libarchive keeps
// in memory whole; one with more entries than this is read member by member
// from the front instead, in bounded memory.
constexpr uint64_t kMostDirectoryEntries = 20000;

}  // namespace

std::unique_ptr<ArchiveReader> ArchiveReader::Open(InputSource& input) {
  std::unique_ptr<ArchiveReader> reader = Open(input, false);
  // An archive without a single member is most likely no archive: zeros
  // read as the end of a tar archive. Read as a file that may be compressed.
  if (reader && reader->ended_) reader = Open(input, true);
  return reader;
}

std::unique_ptr<ArchiveReader> ArchiveReader::Open(InputSource& input, bool raw) {
  // A compressed file whose window is beyond what one decoder may hold is
  // not opened: its bytes are taken as they are.
  if (StatedWindow(input) > Limits{}.decoder_memory) return nullptr;
  std::unique_ptr<ArchiveReader> reader(new ArchiveReader());
  ::archive* a = archive_read_new();
  if (a == nullptr) return nullptr;
  reader->archive_ = a;
  // Only these formats and compressions: each of them begins with a
  // signature of its own, so no module is taken for one.
  if (!raw) {
    if (ZipEntries(input) > kMostDirectoryEntries) {
      archive_read_support_format_zip_streamable(a);
    } else {
      archive_read_support_format_zip(a);
    }
    archive_read_support_format_7zip(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_ar(a);
  }
  archive_read_support_format_raw(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_bzip2(a);
  archive_read_support_filter_xz(a);
  archive_read_support_filter_lzma(a);
  archive_read_support_filter_zstd(a);
  archive_read_support_filter_compress(a);

  reader->callbacks_ = std::make_unique<Callbacks>(input);
  archive_read_set_callback_data(a, reader->callbacks_.get());
  archive_read_set_read_callback(a, Callbacks::Read);
  archive_read_set_skip_callback(a, Callbacks::Skip);
  archive_read_set_seek_callback(a, Callbacks::Seek);
  if (archive_read_open1(a) != ARCHIVE_OK) return nullptr;

  struct archive_entry* entry = nullptr;
  int rc = archive_read_next_header(a, &entry);
  if (rc == ARCHIVE_FATAL) return nullptr;

  // The compressions outside the format, outermost first.
  std::string filters;
  for (int i = archive_filter_count(a) - 1; i >= 0; --i) {
    const char* name = FilterName(archive_filter_code(a, i));
    if (name == nullptr) continue;
    if (!filters.empty()) filters += '+';
    filters += name;
  }
  const char* format = FormatName(archive_format(a));
  if (format == nullptr) {
    // The raw format: an uncompressed file is no container; a compressed one
    // is a single member.
    if (filters.empty() || (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_RAW) {
      return nullptr;
    }
    reader->kind_ = filters;
    reader->compressed_file_ = true;
  } else {
    reader->kind_ = filters.empty() ? format : std::string(format) + "+" + filters;
  }
  if (rc == ARCHIVE_EOF) {
    reader->ended_ = true;
  } else {
    reader->pending_ = true;
    const char* path = archive_entry_pathname(entry);
    reader->name_ = path != nullptr ? path : "";
    // The one member of a compressed file may come without a file type.
    if (!reader->compressed_file_ && archive_entry_filetype(entry) != AE_IFREG) reader->pending_ = false;
    if (rc < ARCHIVE_WARN) reader->error_ = archive_error_string(a) ? archive_error_string(a) : "damaged";
  }
  return reader;
}

ArchiveReader::~ArchiveReader() {
  if (archive_ != nullptr) archive_read_free(archive_);
}

bool ArchiveReader::Next() {
  if (pending_) {
    pending_ = false;
    return true;
  }
  while (!ended_) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(archive_, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      const char* why = archive_error_string(archive_);
      error_ = why != nullptr ? why : "damaged archive";
      // A damaged header may leave libarchive able to go on (RETRY); a
      // fatal one ends the archive.
      if (rc == ARCHIVE_FATAL) break;
      continue;
    }
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(entry);
    name_ = path != nullptr ? path : "";
    return true;
  }
  ended_ = true;
  return false;
}

long ArchiveReader::Read(std::span<uint8_t> out) {
  la_ssize_t n = archive_read_data(archive_, out.data(), out.size());
  if (n < 0) {
    const char* why = archive_error_string(archive_);
    error_ = why != nullptr ? why : "damaged data";
    if (n == ARCHIVE_FATAL) ended_ = true;
    return -1;
  }
  return static_cast<long>(n);
}

}  // namespace vrk::unpack
