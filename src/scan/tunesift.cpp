#include "scan/tunesift.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#if TOVRK_JSON
#include <nlohmann/json.hpp>
#endif

#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/inputs.h"
#include "platform/ordered_jobs.h"
#include "platform/progress.h"
#include "scan/check.h"
#include "scan/extract.h"
#include "scan/scanner.h"
#include "unpack/walk.h"

namespace vrk::scan {
namespace {

// The title line is 42 characters up to "Version"; the number follows.
constexpr std::string_view kTitleLine = "TuneSift Embedded Module Scanner.  Version";
static_assert(kTitleLine.size() == 42);
constexpr std::string_view kVersion = " 0.94";
constexpr std::string_view kCredit =
    "By the VRK tools team. Finds MOD, MTM, S3M, STX and STM modules in any file.";

constexpr OptionInfo kOptions[] = {
    kRecursiveOption,
    kFollowOption,
    kJobsOption,
    {"check", 0, "",
     "report only modules whose headers hold up, each once in\n"
     "offset order with its size (\"truncated\" when FILE ends\n"
     "first); also finds 669, FAR, ULT, MED, PSM, DMF, XM and IT\n"
     "modules, more MOD signatures, and 15-sample MODs by content;\n"
     "looks inside archives, compressed and packed files, and\n"
     "compressed streams anywhere in FILE"},
    {"json", 0, "",
     "like --check, one JSON object per module and line (offset,\n"
     "format, title, size, truncated, channels) and nothing else"},
    {"extract", 0, "DIR",
     "like --check, and write each module into the directory DIR\n"
     "as <offset>-<title>.<ext>, never replacing a file there;\n"
     "with several inputs, into a folder of DIR for each, named\n"
     "after the input with every / turned into _"},
    kQuietOption,
    kVerboseOption,
};

const CommandSyntax& TunesiftCommandLine() {
  static const CommandSyntax syntax("tunesift", "FILE...", SIZE_MAX, kOptions);
  return syntax;
}

constexpr std::string_view kDescription =
    "Lists the MOD, MTM, S3M, STX and STM modules stored inside FILE, with their\n"
    "titles and offsets: every signature found, checked no further. A FILE without\n"
    "a point that does not exist is tried with .EXE; - is standard input. With\n"
    "several files (or -r), every line begins with the name of its file, and the\n"
    "last lines count the files and name those that failed. A module found inside\n"
    "an archive or a compressed stream (--check) is listed with its offset there,\n"
    "followed by \"in\" and the source it was unpacked to (pack.zip:songs/a.mod,\n"
    "game.dat[zlib@4097]) and the kinds of its containers. A key pressed on the\n"
    "terminal stops the scan; so does Ctrl-C, which ends tunesift by its signal.\n";

#if TOVRK_JSON
constexpr bool kHaveJson = true;

// A find inside an archive member or a compressed stream also has its
// source's name and the containers it sits in, outermost first; its offset
// is within the unpacked source.
std::string JsonLine(const Find& find, const std::string* input, const unpack::Source* source) {
  nlohmann::ordered_json line;
  if (input != nullptr) line["input"] = *input;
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
  if (source != nullptr && !source->chain.empty()) {
    line["source"] = source->display_name;
    nlohmann::ordered_json containers = nlohmann::ordered_json::array();
    for (const unpack::Container& c : source->chain) {
      nlohmann::ordered_json container;
      container["kind"] = c.kind;
      container["name"] = c.name;
      container["offset"] = c.offset;
      containers.push_back(std::move(container));
    }
    line["containers"] = std::move(containers);
  }
  return line.dump();
}
#else
// Built without a JSON library: --json is refused before the scan starts.
constexpr bool kHaveJson = false;
std::string JsonLine(const Find&, const std::string*, const unpack::Source*) { return {}; }
#endif

// The checked line of a find inside an archive member or a compressed
// stream: the columns of a find in the file itself, its offset within the
// unpacked source, then the source and the kinds of the containers around
// it, outermost first ("  in pack.zip:songs/a.mod.gz (zip, gzip)"). Where a
// container begins is in the source's name: a member's path after ':', a
// stream's kind and offset in brackets; archives and compressed files begin
// where their source does.
std::string ContainedLine(const Find& find, const unpack::Source& source) {
  std::string line = CheckedReportLine(find) + "  in " + source.display_name + " (";
  for (size_t i = 0; i < source.chain.size(); ++i) {
    if (i > 0) line += ", ";
    line += source.chain[i].kind;
  }
  return line + ")";
}

}  // namespace

std::optional<std::string> ResolveScanInput(const std::string& typed) {
  if (std::optional<std::string> found = FindFile(typed)) return found;
  if (BaseName(typed).find('.') != std::string_view::npos) return std::nullopt;
  return FindFile(typed + ".EXE");
}

namespace {

struct ScanRequest {
  bool checked = false;
  bool json = false;
  bool named = false;  // lines name their input; JSON objects carry it
  Verbosity verbosity = Verbosity::kNormal;
  std::optional<std::string> extract_into;
};

enum class Scanned { kComplete, kFailed, kStopped };

// The folder of the extract directory for one input of several.
std::string ExtractFolderFor(const std::string& directory, const InputName& input) {
  std::string folder = input.shown;
  for (char& c : folder) {
    if (c == '/') c = '_';
  }
  if (folder == "." || folder == "..") folder = "_" + folder;
  return (directory.back() == '/' ? directory : directory + "/") + folder;
}

// The checked search of one input: the file itself, and with it what the
// archives, compressed files and packed modules it is or holds unpack to,
// and the compressed streams that begin anywhere inside it, nested as deep
// as the unpacking layer goes. Each source is searched whole as it comes.
class CheckedSources final : public unpack::Visitor {
 public:
  using Report = std::function<void(const Find&, InputSource&, const unpack::Source&)>;
  CheckedSources(MappedFile& file, Report report, const std::function<bool()>& stop,
                 ScanOptions options)
      : file_(file), report_(std::move(report)), stop_(stop), options_(std::move(options)) {}

  // Thrown through the walk when the user stops the search.
  struct Stopped {};

  bool Wanted(const unpack::Source&, std::span<const uint8_t>) override { return true; }

  // The search of a source also gathers where compressed streams may begin
  // in it, for the walk to look into next (StreamCandidates).
  void Take(const unpack::Source& source) override {
    InputSource& bytes = *source.bytes;
    auto report = [&](const Find& find) { report_(find, bytes, source); };
    took_ = true;
    candidates_.clear();
    if (source.chain.empty()) {
      SearchItself(source, &candidates_);
      return;
    }
    ScanOptions options;
    options.stream_candidates = &candidates_;
    if (CheckedScan(bytes, report, stop_, options) == ScanResult::kStopped) throw Stopped{};
  }

  std::optional<std::vector<uint64_t>> StreamCandidates(const unpack::Source&) override {
    return std::move(candidates_);
  }

  // After the walk: a file taken for a container is searched itself too
  // when it did not open cleanly (nothing came of it, or a warning told of
  // damage or a limit), so that a file that only begins like a container,
  // or one damaged, never hides what the search finds in its bytes.
  void Finish(const unpack::Source& itself, bool warned) {
    if (!searched_itself_ && (warned || !took_)) SearchItself(itself, nullptr);
  }

 private:
  // The file itself is searched in place, as without the layer.
  void SearchItself(const unpack::Source& source, std::vector<uint64_t>* candidates) {
    searched_itself_ = true;
    auto report = [&](const Find& find) { report_(find, file_, source); };
    ScanOptions options = options_;
    options.stream_candidates = candidates;
    if (CheckedScan(file_, report, stop_, options) == ScanResult::kStopped) throw Stopped{};
  }

  MappedFile& file_;
  Report report_;
  const std::function<bool()>& stop_;
  ScanOptions options_;
  bool took_ = false;
  bool searched_itself_ = false;
  std::vector<uint64_t> candidates_;
};

// What a module extracted from a source is named after: the source's name
// below the input ("songs/a.mod.gz", "[zlib@4097]", "x.zip:b.mod"), or for
// a compressed or packed input the name it has unpacked ("a.mod").
std::string ExtractSourceName(const unpack::Source& source, const std::string& root) {
  std::string_view below = source.display_name;
  if (below.starts_with(root)) below.remove_prefix(root.size());
  if (below.starts_with(':')) below.remove_prefix(1);
  if (below.empty()) return std::string(BaseName(source.output_name));
  return std::string(below);
}

// Scans one input, printing its lines; the error line of a failure too.
// With `show_progress`, a progress line in bytes on a terminal's standard
// error, for a file that takes a while.
Scanned ScanOne(const InputName& input, const ScanRequest& request, Console& console,
                const std::function<bool()>& stop, bool show_progress = false) {
  try {
    if (!input.error.empty()) throw FatalError(input.error);
    std::optional<std::string> name;
    if (input.path == kStandardInput) {
      name = StandardInputPath();
    } else {
      name = input.walked ? std::optional(input.path) : ResolveScanInput(input.path);
    }
    if (!name) {
      RejectNonFile(input.path);
      throw FatalError("File not found!");
    }
    auto source = std::make_shared<MappedFile>(*name);
    ProgressLine progress(show_progress, ProgressLine::Unit::kBytes, source->Size());
    ScanOptions options;
    if (show_progress) options.progress = [&progress](uint64_t at) { progress.Update(at); };
    std::optional<Extractor> extractor;
    if (request.extract_into) extractor.emplace(*request.extract_into);
    size_t found = 0;
    const std::string root = input.path == kStandardInput ? input.shown : *name;
    auto report = [&](const Find& find, InputSource& bytes, const unpack::Source* from) {
      progress.Clear();
      ++found;
      const bool contained = from != nullptr && !from->chain.empty();
      if (request.json) {
        console.PrintLine(JsonLine(find, request.named ? &input.shown : nullptr, from));
      } else if (!request.checked) {
        console.PrintLine(ReportLine(find));
      } else {
        console.PrintLine(contained ? ContainedLine(find, *from) : CheckedReportLine(find));
      }
      if (extractor) extractor->Write(bytes, find, console, contained ? ExtractSourceName(*from, root) : "");
    };
    ScanResult result = ScanResult::kComplete;
    if (!request.checked) {
      result = ScanModules(*source, [&](const Find& find) { report(find, *source, nullptr); }, stop, options);
    } else {
      bool warned = false;
      unpack::Budget budget(unpack::Limits{}, [&](const std::string& line) {
        progress.Clear();
        warned = true;
        console.Warning(line);
      });
      CheckedSources sources(
          *source, [&](const Find& find, InputSource& bytes, const unpack::Source& from) { report(find, bytes, &from); },
          stop, options);
      try {
        unpack::Walk(source, root, budget, unpack::WalkOptions{.streams = true}, sources);
        unpack::Source itself;
        itself.display_name = root;
        itself.output_name = root;
        itself.bytes = source;
        sources.Finish(itself, warned);
      } catch (const CheckedSources::Stopped&) {
        result = ScanResult::kStopped;
      }
    }
    progress.Clear();
    if (result == ScanResult::kStopped) return Scanned::kStopped;
    if (!request.json) {
      if (extractor) console.PrintLine("Modules written: " + std::to_string(extractor->written()));
      if (request.verbosity == Verbosity::kVerbose) {
        console.PrintLine("Modules found: " + std::to_string(found));
      }
    }
    return Scanned::kComplete;
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    return Scanned::kFailed;
  }
}

}  // namespace

int RunTunesift(std::span<const std::string> args, Console& console,
                const std::function<bool()>& stop) {
  const CommandSyntax& syntax = TunesiftCommandLine();
  CommandLine line = syntax.Parse(args);
  const std::optional<std::string> extract_dir = line.Value("extract");
  if (line.error.empty() && extract_dir && extract_dir->empty()) {
    line.error = syntax.ErrorLine("Option --extract needs a directory");
  }
  syntax.CheckVerbosity(line);
  const unsigned jobs = syntax.Jobs(line);
  ScanRequest request;
  request.json = line.Has("json");
  request.checked = line.Has("check") || request.json || extract_dir.has_value();
  request.verbosity = line.verbosity();
  const bool quiet = request.verbosity == Verbosity::kQuiet;
  const bool walk = line.Has(kRecursiveOption.name);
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
  if (request.json && !kHaveJson) {
    console.Fatal("Error: This tunesift was built without JSON output!");
    return 1;
  }
  if (!request.json && !quiet) {
    console.PrintLine(std::string(kTitleLine) + std::string(kVersion));
    console.PrintLine(kCredit);
    console.PrintLine();
  }
  if (!walk && (line.words.empty() || (line.words.size() == 1 && line.words[0].empty()))) {
    console.Fatal(syntax.UsageLine());
    return 1;
  }
  NullTextOut null;
  if (quiet) console.HideWarnings();
  const std::vector<InputName> inputs =
      ExpandInputs(line.words, {walk, line.Has(kFollowOption.name)});
  request.named = inputs.size() > 1;
  if (!request.named) {
    // One input prints as a run of tunesift always did.
    Console quiet_console(null, console.error_stream(), false);
    if (quiet) quiet_console.HideWarnings();
    Console& input_console = quiet ? quiet_console : console;
    request.extract_into = extract_dir;
    Scanned result = inputs.empty() ? Scanned::kComplete
                                    : ScanOne(inputs[0], request, input_console, stop, !quiet);
    if (result == Scanned::kStopped) {
      console.Fatal("User aborted");
      return 1;
    }
    if (result == Scanned::kFailed) return 1;
    if (!request.json && !quiet) console.PrintLine("Scan complete");
    return 0;
  }

  // Many inputs: scanned at once, printed in order. The stop test reads the
  // terminal, so one thread at a time asks it.
  std::mutex stop_mutex;
  std::atomic<bool> stopped{false};
  auto shared_stop = [&] {
    if (stopped.load()) return true;
    std::lock_guard lock(stop_mutex);
    if (!stopped.load() && stop && stop()) stopped = true;
    return stopped.load();
  };
  struct Outcome {
    Scanned result = Scanned::kFailed;
    CapturedText text;
  };
  std::vector<Outcome> outcomes(inputs.size());
  ProgressLine progress(!quiet, ProgressLine::Unit::kFiles, inputs.size());
  size_t scanned = 0;
  std::vector<std::string> failed;
  bool aborted = false;
  OrderedJobs work(inputs.size(), jobs);
  try {
    work.Run(
        [&](size_t i) {
          if (shared_stop()) {
            outcomes[i].result = Scanned::kStopped;
            return;
          }
          ScanRequest own = request;
          if (extract_dir) own.extract_into = ExtractFolderFor(*extract_dir, inputs[i]);
          Console input_console(quiet ? static_cast<TextOut&>(null) : outcomes[i].text.out(),
                                outcomes[i].text.err(), LinePrefix{inputs[i].shown + ": ", !request.json});
          if (quiet) input_console.HideWarnings();
          outcomes[i].result = ScanOne(inputs[i], own, input_console, shared_stop);
        },
        [&](size_t i) {
          Outcome& outcome = outcomes[i];
          if (aborted) return;
          if (!outcome.text.empty()) {
            progress.Clear();
            outcome.text.Replay(console.output_stream(), console.error_stream());
            outcome.text.clear();
          }
          switch (outcome.result) {
            case Scanned::kComplete: ++scanned; break;
            case Scanned::kFailed: failed.push_back(inputs[i].shown); break;
            case Scanned::kStopped: aborted = true; break;
          }
          progress.Update(i + 1);
        });
  } catch (const FatalError& e) {
    progress.Clear();
    console.Fatal(e.what());
    return 1;
  }
  progress.Clear();
  if (aborted) {
    console.Fatal("User aborted");
    return 1;
  }
  if (!request.json && !quiet) {
    console.PrintLine("Files scanned: " + std::to_string(scanned + failed.size()) +
                      ", failed: " + std::to_string(failed.size()));
    for (const std::string& name : failed) console.PrintLine("Failed: " + name);
    console.PrintLine("Scan complete");
  }
  return failed.empty() ? 0 : 1;
}

}  // namespace vrk::scan
