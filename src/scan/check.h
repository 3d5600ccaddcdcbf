// The checked search of tunesift: every signature of the formats it knows is
// a candidate, and a candidate is reported only when the header around it is
// one its format can have. 15-sample MODs, which carry no signature, are
// found by their content. Finds come out once each, in offset order, with
// their titles, sizes and channels.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/files.h"
#include "scan/mapped_file.h"
#include "scan/scanner.h"

namespace vrk::scan {

// The title of the module at `offset`: its title field up to the first zero
// byte, without trailing blanks (669: the first line of the message; MED:
// the song name of the expansion structure). Empty when there is none.
std::string ModuleTitle(InputSource& input, ModuleKind kind, uint64_t offset);

// Checks the candidate module of `kind` at `offset`: the header must be one
// the format can have. On success `find` gets the kind, offset, title,
// channels, MOD sample records, size and whether the input cuts it short.
// For the MOD family, `kind` is kMod and the layout (31 records with a
// signature, 15 without) is tried as the bytes say.
bool CheckModule(InputSource& input, ModuleKind kind, uint64_t offset, Find& find);

// Searches the whole input. `report` receives the validated finds in offset
// order, each once; `stop` is asked before every block and every find. A
// mapped file is searched in place; it throws FatalError when the file
// shrinks under the search.
ScanResult CheckedScan(InputSource& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop = {}, ScanOptions options = {});
ScanResult CheckedScan(MappedFile& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop = {}, ScanOptions options = {});

// The report line of a checked find: the plain line's title, offset and
// format columns (the title shown from code page 437 as UTF-8), then the
// size, or "?" when it is not known, and "truncated" when the input ends
// first.
std::string CheckedReportLine(const Find& find);

// A title's bytes from code page 437 as UTF-8.
std::string Cp437ToUtf8(std::string_view bytes);

}  // namespace vrk::scan
