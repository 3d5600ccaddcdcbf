#include "scan/tunesift.h"

#include <optional>
#include <string_view>
#include <vector>

#if TOVRK_JSON
#include <nlohmann/json.hpp>
#endif

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "scan/check.h"
#include "scan/extract.h"
#include "scan/scanner.h"

namespace vrk::scan {
namespace {

// The title line is 42 characters up to "Version"; the number follows.
constexpr std::string_view kTitleLine = "TuneSift Embedded Module Scanner.  Version";
static_assert(kTitleLine.size() == 42);
constexpr std::string_view kVersion = " 0.94";
constexpr std::string_view kCredit =
    "By the VRK tools team. Finds MOD, MTM, S3M, STX and STM modules in any file.";

constexpr OptionInfo kOptions[] = {
    {"check", 0, "",
     "report only modules whose headers hold up, each once in\n"
     "offset order with its size (\"truncated\" when FILE ends\n"
     "first); also finds 669, FAR, ULT, MED, PSM, DMF, XM and IT\n"
     "modules, more MOD signatures, and 15-sample MODs by content"},
    {"json", 0, "",
     "like --check, one JSON object per module and line (offset,\n"
     "format, title, size, truncated, channels) and nothing else"},
    {"extract", 0, "DIR",
     "like --check, and write each module into the directory DIR\n"
     "as <offset>-<title>.<ext>, never replacing a file there"},
};

const CommandSyntax& TunesiftCommandLine() {
  static const CommandSyntax syntax("tunesift", "FILE", 1, kOptions);
  return syntax;
}

constexpr std::string_view kDescription =
    "Lists the MOD, MTM, S3M, STX and STM modules stored inside FILE, with their\n"
    "titles and offsets: every signature found, checked no further. A FILE without\n"
    "a point that does not exist is tried with .EXE. Any key (or Ctrl-C) stops the\n"
    "scan.\n";

#if TOVRK_JSON
constexpr bool kHaveJson = true;

std::string JsonLine(const Find& find) {
  nlohmann::ordered_json line;
  line["offset"] = find.offset;
  line["format"] = KindName(find.kind);
  line["title"] = Cp437ToUtf8(find.title);
  if (find.size) {
    line["size"] = *find.size;
  } else {
    line["size"] = nullptr;
  }
  line["truncated"] = find.truncated;
  if (find.channels > 0) line["channels"] = find.channels;
  return line.dump();
}
#else
// Built without a JSON library: --json is refused before the scan starts.
constexpr bool kHaveJson = false;
std::string JsonLine(const Find&) { return {}; }
#endif

}  // namespace

std::optional<std::string> ResolveScanInput(const std::string& typed) {
  if (std::optional<std::string> found = FindFile(typed)) return found;
  if (BaseName(typed).find('.') != std::string_view::npos) return std::nullopt;
  return FindFile(typed + ".EXE");
}

int RunTunesift(std::span<const std::string> args, Console& console,
                const std::function<bool()>& stop) {
  const CommandSyntax& syntax = TunesiftCommandLine();
  CommandLine line = syntax.Parse(args);
  const std::optional<std::string> extract_dir = line.Value("extract");
  if (line.error.empty() && extract_dir && extract_dir->empty()) {
    line.error = syntax.ErrorLine("Option --extract needs a directory");
  }
  const bool json = line.Has("json");
  const bool checked = line.Has("check") || json || extract_dir.has_value();
  if (line.version) {
    console.PrintLine(std::string(kTitleLine) + std::string(kVersion));
    return 0;
  }
  if (line.help) {
    console.Print(syntax.HelpText(kDescription));
    return 0;
  }
  if (!line.error.empty()) {
    console.Fatal(line.error);
    return 1;
  }
  if (json && !kHaveJson) {
    console.Fatal("Error: This tunesift was built without JSON output!");
    return 1;
  }
  if (!json) {
    console.PrintLine(std::string(kTitleLine) + std::string(kVersion));
    console.PrintLine(kCredit);
    console.PrintLine();
  }
  if (line.words.empty() || line.words[0].empty()) {
    console.Fatal(syntax.UsageLine());
    return 1;
  }
  try {
    std::optional<std::string> name = ResolveScanInput(line.words[0]);
    if (!name) {
      RejectNonFile(line.words[0]);
      throw FatalError("File not found!");
    }
    MappedFile source(*name);
    std::optional<Extractor> extractor;
    if (extract_dir) extractor.emplace(*extract_dir);
    auto report = [&](const Find& find) {
      if (json) {
        console.PrintLine(JsonLine(find));
      } else {
        console.PrintLine(checked ? CheckedReportLine(find) : ReportLine(find));
      }
      if (extractor) extractor->Write(source, find, console);
    };
    ScanResult result =
        checked ? CheckedScan(source, report, stop) : ScanModules(source, report, stop);
    if (result == ScanResult::kStopped) {
      if (json) {
        console.Fatal("User aborted");
      } else {
        console.PrintLine("User aborted");
      }
      return 1;
    }
    if (extractor && !json) console.PrintLine("Modules written: " + std::to_string(extractor->written()));
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    return 1;
  }
  if (!json) console.PrintLine("Scan complete");
  return 0;
}

}  // namespace vrk::scan
