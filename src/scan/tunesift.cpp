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

constexpr std::string_view kUsage =
    "Usage: tunesift [--check] [--json] [--extract DIR] FILE\n"
    "Lists the MOD, MTM, S3M, STX and STM modules stored inside FILE, with their\n"
    "titles and offsets: every signature found, checked no further. A FILE without\n"
    "a point that does not exist is tried with .EXE. Any key (or Ctrl-C) stops the\n"
    "scan.\n"
    "  --check        report only modules whose headers hold up, each once in\n"
    "                 offset order with its size (\"truncated\" when FILE ends\n"
    "                 first); also finds 669, FAR, ULT, MED, PSM, DMF, XM and IT\n"
    "                 modules, more MOD signatures, and 15-sample MODs by content\n"
    "  --json         like --check, one JSON object per module and line (offset,\n"
    "                 format, title, size, truncated, channels) and nothing else\n"
    "  --extract DIR  like --check, and write each module into the directory DIR\n"
    "                 as <offset>-<title>.<ext>, never replacing a file there\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "  --             end of options (for names that begin with -)";

std::string_view UsageLine() { return kUsage.substr(0, kUsage.find('\n')); }

// Takes tunesift's own options out of the words before "--"; the other words
// are left for the common command line.
struct ScanOptionWords {
  std::vector<std::string> rest;
  std::optional<std::string> directory;  // --extract DIR or --extract=DIR
  bool check = false;
  bool json = false;
  std::string error;
};

ScanOptionWords TakeScanOptions(std::span<const std::string> args) {
  constexpr std::string_view kExtract = "--extract";
  ScanOptionWords taken;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") options = false;
    if (options && arg == kExtract) {
      if (i + 1 == args.size()) {
        taken.error = "Option --extract needs a directory";
      } else {
        taken.directory = args[++i];
      }
    } else if (options && arg.starts_with(std::string(kExtract) + "=")) {
      taken.directory = arg.substr(kExtract.size() + 1);
    } else if (options && arg == "--check") {
      taken.check = true;
    } else if (options && arg == "--json") {
      taken.json = true;
    } else {
      taken.rest.push_back(arg);
    }
  }
  if (taken.error.empty() && taken.directory && taken.directory->empty()) {
    taken.error = "Option --extract needs a directory";
  }
  return taken;
}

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
  ScanOptionWords extract = TakeScanOptions(args);
  CommandLine line = ParseCommandLine(extract.rest, 1);
  if (line.error.empty()) line.error = extract.error;
  const bool json = extract.json;
  const bool checked = extract.check || json || extract.directory.has_value();
  if (line.version) {
    console.PrintLine(std::string(kTitleLine) + std::string(kVersion));
    return 0;
  }
  if (line.help) {
    console.PrintLine(kUsage);
    return 0;
  }
  if (!line.error.empty()) {
    console.Fatal(line.error + "\n" + std::string(UsageLine()));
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
    console.Fatal(UsageLine());
    return 1;
  }
  try {
    std::optional<std::string> name = ResolveScanInput(line.words[0]);
    if (!name) throw FatalError("File not found!");
    MappedFile source(*name);
    std::optional<Extractor> extractor;
    if (extract.directory) extractor.emplace(*extract.directory);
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
