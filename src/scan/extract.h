// Writing the modules a scan finds into files of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/console.h"
#include "platform/files.h"
#include "scan/module_size.h"
#include "scan/scanner.h"

namespace vrk::scan {

// The file name of a found module: "<offset>-<title>.<ext>", or
// "<offset>.<ext>" without a title; ".wow" for an 8-channel module under the
// 4-channel MOD signature. Title bytes other than letters, digits,
// '-' and '.' become '_', so that a name never leaves its directory.
// A module found inside an archive member or a compressed stream has the
// name its source gives files made from it before ("songs_a.mod-0-....mod",
// "game.dat_4097-0-....mod"), as tame as the title.
std::string ExtractName(InputSource& input, const Find& find, std::string_view source_name = {});

// Writes found modules into one directory, never replacing a file there.
class Extractor {
 public:
  // Throws FatalError when the directory cannot be opened.
  explicit Extractor(const std::string& directory);
  ~Extractor();
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Writes the module of `find`: the size it carries, or else the one
  // ModuleSize works out, cut at the end of
  // the input with a warning. A name already taken is a warning and nothing
  // is written. Throws FatalError when writing fails.
  // `source_name`: as for ExtractName.
  void Write(InputSource& input, const Find& find, Console& console, std::string_view source_name = {});

  int written() const { return written_; }

 private:
  std::string directory_;
  int fd_ = -1;
  int written_ = 0;
};

}  // namespace vrk::scan
