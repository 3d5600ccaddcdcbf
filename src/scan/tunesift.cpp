#include "scan/tunesift.h"

#include <optional>
#include <string_view>
#include <vector>

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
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
    "Usage: tunesift FILE\n"
    "Lists the MOD, MTM, S3M, STX and STM modules stored inside FILE, with their\n"
    "titles and offsets. A FILE without a point that does not exist is tried with\n"
    ".EXE. Any key (or Ctrl-C) stops the scan.\n"
    "  --extract DIR  also write each module found into the directory DIR as\n"
    "                 <offset>-<title>.<ext>, never replacing a file there\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n"
    "  --             end of options (for names that begin with -)";

std::string_view UsageLine() { return kUsage.substr(0, kUsage.find('\n')); }

// Takes "--extract DIR" (or "--extract=DIR") out of the words before "--";
// the other words are left for the common command line.
struct ExtractOption {
  std::vector<std::string> rest;
  std::optional<std::string> directory;
  std::string error;
};

ExtractOption TakeExtractOption(std::span<const std::string> args) {
  constexpr std::string_view kOption = "--extract";
  ExtractOption taken;
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options && arg == "--") options = false;
    if (options && arg == kOption) {
      if (i + 1 == args.size()) {
        taken.error = "Option --extract needs a directory";
      } else {
        taken.directory = args[++i];
      }
    } else if (options && arg.starts_with(std::string(kOption) + "=")) {
      taken.directory = arg.substr(kOption.size() + 1);
    } else {
      taken.rest.push_back(arg);
    }
  }
  if (taken.error.empty() && taken.directory && taken.directory->empty()) {
    taken.error = "Option --extract needs a directory";
  }
  return taken;
}

}  // namespace

std::optional<std::string> ResolveScanInput(const std::string& typed) {
  if (std::optional<std::string> found = FindFile(typed)) return found;
  if (BaseName(typed).find('.') != std::string_view::npos) return std::nullopt;
  return FindFile(typed + ".EXE");
}

int RunTunesift(std::span<const std::string> args, Console& console,
                const std::function<bool()>& stop) {
  ExtractOption extract = TakeExtractOption(args);
  CommandLine line = ParseCommandLine(extract.rest, 1);
  if (line.error.empty()) line.error = extract.error;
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
  console.PrintLine(std::string(kTitleLine) + std::string(kVersion));
  console.PrintLine(kCredit);
  console.PrintLine();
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
    ScanResult result = ScanModules(
        source,
        [&](const Find& find) {
          console.PrintLine(ReportLine(find));
          if (extractor) extractor->Write(source, find, console);
        },
        stop);
    if (result == ScanResult::kStopped) {
      console.PrintLine("User aborted");
      return 1;
    }
    if (extractor) console.PrintLine("Modules written: " + std::to_string(extractor->written()));
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    return 1;
  }
  console.PrintLine("Scan complete");
  return 0;
}

}  // namespace vrk::scan
