// Writing the modules a scan finds into files of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/console.h"
#include "platform/files.h"
#include "scan/scanner.h"

namespace vrk::scan {

// The length of a module, from its own header: the end of the furthest of
// its parts (tables, patterns, sample data). Nothing when the header itself
// reaches past the end of the input.
std::optional<uint64_t> ModuleSize(InputSource& input, ModuleKind kind, uint64_t offset);

// The file name of a found module: "<offset>-<title>.<ext>", or
// "<offset>.<ext>" without a title. Title bytes other than letters, digits,
// '-' and '.' become '_', so that a name never leaves its directory.
std::string ExtractName(InputSource& input, const Find& find);

// Writes found modules into one directory, never replacing a file there.
class Extractor {
 public:
  // Throws FatalError when the directory cannot be opened.
  explicit Extractor(const std::string& directory);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Writes the module of `find`: its size by ModuleSize, cut at the end of
  // the input with a warning. A name already taken is a warning and nothing
  // is written. Throws FatalError when writing fails.
  void Write(InputSource& input, const Find& find, Console& console);

  int written() const { return written_; }

 private:
  std::string directory_;
  int fd_ = -1;
  int written_ = 0;
};

}  // namespace vrk::scan
