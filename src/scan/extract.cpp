/*
 * Names found modules and writes each one's bytes into a new file of one directory. ExtractName
 * joins a tamed source name, the find's offset and its tamed title, and takes the extension from
 * the format's layout. Extractor opens the directory once as a descriptor, and Write creates every
 * file relative to it with openat, so names never pass through the directory's path again. Write
 * takes the size the find carries or else the one ModuleSize works out, copies at most what the
 * input still holds, and on a failed write removes the partial file before throwing.
 */
#include "scan/extract.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "layout/probes.h"
#include "scan/check.h"
#include "scan/module_size.h"
#include "platform/fatal.h"

namespace vrk::scan {
namespace {

// Letters, digits and '-' as they are (and '.' where `points`), anything
// else as '_'.
std::string Tame(std::string_view text, bool points) {
  // Works byte by byte, so each byte of a multibyte character becomes its own '_'; with `points`
  // false, "a b.c" becomes "a_b_c".
  std::string tame;
  for (char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || (points && c == '.');
    tame += plain ? c : '_';
  }
  return tame;
}

}  // namespace

std::string ExtractName(InputSource& input, const Find& find, std::string_view source_name) {
  std::string title = Tame(ModuleTitle(input, find.kind, find.offset), false);
  while (!title.empty() && title.back() == '_') title.pop_back();
  std::string name;
  if (!source_name.empty()) {
    // No leading point: the name is never hidden, nor "." or "..".
    std::string source = Tame(source_name, true);
    while (!source.empty() && (source.front() == '_' || source.front() == '.')) source.erase(0, 1);
    while (!source.empty() && source.back() == '_') source.pop_back();
    if (!source.empty()) name = source + "-";
  }
  // With source "game.dat", offset 4097 and title "intro", the name is "game.dat-4097-intro" plus
  // the format's extension.
  name += std::to_string(find.offset);
  if (!title.empty()) name += "-" + title;
  return name + "." + std::string(layout::ExtensionOf(find.kind, HeaderOf(find)));
}

Extractor::Extractor(const std::string& directory) : directory_(directory) {
  std::error_code ignored;
  // A failure here is not reported itself; open below then fails and throws with the reason.
  std::filesystem::create_directories(directory, ignored);  // an error shows in open
  fd_ = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) {
    throw FatalError("Error: Cannot open the directory " + directory + ": " +
                     std::strerror(errno));
  }
}

Extractor::~Extractor() {
  if (fd_ >= 0) close(fd_);
}

void Extractor::Write(InputSource& input, const Find& find, Console& console, std::string_view source_name) {
  std::string name = ExtractName(input, find, source_name);
  std::string path = directory_ + "/" + name;
  // An empty optional means the size is unknown; the whole rest of the input is copied then.
  std::optional<uint64_t> size = find.size ? find.size : ModuleSize(input, find);
  // Zero when the offset is at or past the end, so the subtraction never wraps.
  uint64_t available = input.Size() > find.offset ? input.Size() - find.offset : 0;
  // A size of 5000 with 3000 bytes left copies 3000, and the warning below reads "3000 of 5000
  // bytes".
  uint64_t length = size ? std::min(*size, available) : available;

  // O_EXCL never replaces a file, O_NOFOLLOW never writes through a link.
  int out = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    if (errno == EEXIST) {
      console.Warning("Warning: " + path + " exists already; not written");
      return;
    }
    throw FatalError("Error: Cannot create " + path + ": " + std::strerror(errno));
  }
  // At most 256 KiB; a zero length leaves the buffer empty and the loop never runs, so an empty
  // file is written.
  std::vector<uint8_t> buffer(std::min<uint64_t>(length, 256 * 1024));
  uint64_t done = 0;
  std::string failure;
  while (done < length && failure.empty()) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), length - done));
    size_t got = input.ReadAt(find.offset + done, std::span(buffer.data(), want));
    if (got == 0) break;  // the input shrank
    // write may take only part of the bytes or be interrupted; the loop repeats until all `got`
    // bytes are out.
    for (size_t put = 0; put < got;) {
      ssize_t n = ::write(out, buffer.data() + put, got - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failure = std::strerror(errno);
        break;
      }
      put += static_cast<size_t>(n);
    }
    done += got;
  }
  // A failing close also counts as a write failure, but the first error is the one reported.
  if (close(out) != 0 && failure.empty()) failure = std::strerror(errno);
  if (!failure.empty()) {
    // The partial file is removed, so no half-written module stays and its name is free again.
    unlinkat(fd_, name.c_str(), 0);
    throw FatalError("Error: Cannot write " + path + ": " + failure);
  }
  // Counts each file completed, truncated ones included.
  ++written_;
  if (!size) {
    console.Warning("Warning: " + path + " is truncated: its header reaches past the end of the file");
  } else if (done < *size) {
    console.Warning("Warning: " + path + " is truncated: " + std::to_string(done) + " of " +
                    std::to_string(*size) + " bytes");
  }
}

}  // namespace vrk::scan
