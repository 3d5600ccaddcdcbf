#include "convert/frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>

#if TOVRK_JSON
#include <nlohmann/json.hpp>
#endif

#include "convert/names.h"
#include "formats/conversion.h"
#include "formats/format_table.h"
#include "platform/byte_reader.h"
#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/inputs.h"
#include "platform/ordered_jobs.h"
#include "platform/progress.h"
#include "vrk/records.h"
#include "vrk/writer.h"

namespace vrk {
namespace {

constexpr int kMessageColumn = 36;
constexpr const char* kCannotConvert = "Error: This format cannot be converted!";

std::string VersionLine() {
  return "Module->VRK Format Converter.  Version" +
         SignedDecimal(VrkHeader::kConverterMajor) + "." +
         std::to_string(VrkHeader::kConverterMinor);
}

constexpr std::string_view kCredit =
    "Converts MOD, S3M, STX, STM, MTM, 669, FAR, ULT, MED and IT modules to VRK.";

constexpr OptionInfo kOptions[] = {
    {"target-directory", 't', "DIR",
     "convert every name given into DIR under its default name;\n"
     "with -r, the tree of each folder is made again below DIR"},
    kRecursiveOption,
    kFollowOption,
    kJobsOption,
    {"force", 0, "",
     "also replace a file that another run made under the output's\n"
     "name while this one was converting"},
    {"json", 0, "", "one JSON object per input and line (input, output, format,\n"
                    "result, warnings, errors) and nothing else"},
    kQuietOption,
    kVerboseOption,
};

const CommandSyntax& TovrkCommandLine() {
  static const CommandSyntax syntax("tovrk", "INPUT [OUTPUT] | INPUT...", SIZE_MAX, kOptions);
  return syntax;
}

constexpr std::string_view kDescription =
    "Converts the module INPUT into a VRK module. Without an extension, INPUT is\n"
    "tried with MOD, NST, WOW, OCT, FAR, ULT, MMD, MED, MTM, 669, STM and S3M.\n"
    "The output is INPUT with the extension .vrk, or OUTPUT (.vrk appended); an\n"
    "existing directory as OUTPUT takes the file under its default name. - is\n"
    "standard input as INPUT and standard output as OUTPUT (tovrk - alone reads\n"
    "one and writes the other).\n"
    "Three names or more, or -r, convert each input beside itself under its\n"
    "default name; -t DIR converts every input into DIR. A run over many inputs\n"
    "goes on past any that fails, names the input on every line, and ends with\n"
    "a count and the names of those that failed. Under -r the files of a folder\n"
    "that are no modules are passed over (named with -v).\n"
    "An output replaces a file of that name, in one step.\n";

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Where one conversion writes, named as the user will see it.
struct OutputChoice {
  std::string name;
  OutputTarget target;
};

OutputChoice ChooseOutput(const std::string& typed_input, const std::string* typed_output) {
  std::string name;
  bool into_folder = false;
  if (typed_output == nullptr) {
    name = DefaultOutputName(typed_input);
  } else {
    OutputTarget given = ResolveOutput(*typed_output, true);
    if (given.kind == OutputKind::kStream || given.kind == OutputKind::kStandardOutput) {
      // A pipe, a device or standard output is written as it is named.
      return {*typed_output, given};
    }
    into_folder = given.kind == OutputKind::kDirectory;
    name = into_folder ? JoinPath(*typed_output, DefaultOutputName(BaseName(typed_input)))
                       : ExplicitOutputName(*typed_output);
  }
  OutputTarget target = ResolveOutput(name, false);
  if (target.kind == OutputKind::kDirectory) {
    throw FatalError("Error: Cannot write " + name + ": Is a directory");
  }
  return {name, target};
}

struct RunOptions {
  std::optional<std::string> target_dir;
  WalkOptions walk;
  unsigned jobs = 1;
  bool json = false;
  bool force = false;
  Verbosity verbosity = Verbosity::kNormal;
};

// One input of a run, and where it goes. In a run over many inputs the
// output's name is made up from the input's name for all inputs before any
// is converted (without a look at the file system, so that this part of the
// run, which no other thread shares, stays short); inputs converted at once
// then still find out in input order which of them writes a file that
// several would write.
struct Task {
  InputName input;
  const std::string* typed_output = nullptr;  // INPUT OUTPUT: the OUTPUT
  std::string made_up;              // many inputs: the output's name
  std::string error;                // why no name could be made up
  std::string mirrored_folder;      // a folder below -t DIR to make first
  std::vector<size_t> same_output;  // earlier tasks that write the same file
};

enum class Result { kConverted, kFailed, kPassedOver };

constexpr std::string_view ResultName(Result r) {
  switch (r) {
    case Result::kConverted: return "converted";
    case Result::kPassedOver: return "passed over";
    case Result::kFailed: break;
  }
  return "failed";
}

struct Outcome {
  Result result = Result::kFailed;
  std::string output;       // the file it writes, once known
  std::string_view format;  // name of the format recognised
  std::vector<std::string> errors;
  CapturedText text;        // the lines, in a run over several inputs
  StringTextOut warnings;   // --json: the warning lines
};

// The classic forms, INPUT and INPUT OUTPUT.
Task PlanOne(const InputName& input, const std::string* typed_output) {
  Task task{input, typed_output, {}, {}, {}, {}};
  return task;
}

// An input of a run over many.
Task PlanMany(const InputName& input, const RunOptions& options) {
  Task task{input, nullptr, {}, {}, {}, {}};
  if (!input.error.empty() || input.path.empty()) return task;
  if (input.path == kStandardInput) {
    task.error = "Error: Standard input has no name to name its output after";
  } else if (options.target_dir && input.walked) {
    // The tree below the folder named, made again below the target.
    const size_t slash = input.relative.rfind('/');
    if (slash != std::string::npos) {
      task.mirrored_folder = JoinPath(*options.target_dir, input.relative.substr(0, slash));
    }
    const std::string into =
        task.mirrored_folder.empty() ? *options.target_dir : task.mirrored_folder;
    task.made_up = JoinPath(into, DefaultOutputName(BaseName(input.relative)));
  } else if (options.target_dir) {
    task.made_up = JoinPath(*options.target_dir, DefaultOutputName(BaseName(input.path)));
  } else {
    task.made_up = DefaultOutputName(input.path);
  }
  return task;
}

// Where a task writes; throws the error line when it cannot.
OutputChoice TaskOutput(const Task& task) {
  if (!task.error.empty()) throw FatalError(task.error);
  if (!task.made_up.empty()) {
    OutputTarget target = ResolveOutput(task.made_up, false);
    if (target.kind == OutputKind::kDirectory) {
      throw FatalError("Error: Cannot write " + task.made_up + ": Is a directory");
    }
    return {task.made_up, target};
  }
  if (task.typed_output != nullptr && task.typed_output->empty()) {
    throw FatalError("Error: Empty output name!");
  }
  if (task.input.path == kStandardInput && task.typed_output == nullptr) {
    // tovrk - alone: a filter from standard input to standard output.
    const std::string dash = kStandardInput;
    return ChooseOutput(task.input.path, &dash);
  }
  return ChooseOutput(task.input.path, task.typed_output);
}

void MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
      throw FatalError("Error: Cannot create the folder " + part + ": " + std::strerror(errno));
    }
    if (slash == std::string::npos) return;
  }
}

// What one conversion needs besides its task.
struct TaskRun {
  Console& console;
  KeyInput& keys;
  Verbosity verbosity;
  bool force;
  // Waits until the conversion of an earlier input is done, and tells
  // whether it wrote its file.
  std::function<bool(size_t)> earlier_wrote;
};

// One conversion, from the input's name line to "Conversion complete!".
void ConvertOne(const Task& task, const TaskRun& run, Outcome& outcome) {
  Console& console = run.console;
  const InputName& input = task.input;
  if (!input.error.empty()) throw FatalError(input.error);
  if (input.path.empty()) throw FatalError("No filename specified");
  const OutputChoice output = TaskOutput(task);
  outcome.output = output.name;

  std::optional<std::string> input_name;
  std::string shown_name;
  if (input.path == kStandardInput) {
    input_name = StandardInputPath();
    shown_name = input.shown;
  } else {
    input_name = input.walked ? std::optional(input.path) : ResolveInput(input.path);
    if (!input_name) {
      RejectNonFile(input.path);
      throw FatalError("File not found!");
    }
    shown_name = *input_name;
  }
  const std::string compared = output.target.kind == OutputKind::kStandardOutput
                                   ? "/proc/self/fd/" + std::to_string(output.target.descriptor)
                                   : output.target.path;
  if (SameFile(*input_name, compared)) {
    throw FatalError("Error: The output file " + output.name + " is the input file!");
  }
  for (size_t earlier : task.same_output) {
    if (run.earlier_wrote(earlier)) {
      throw FatalError("Error: The output file " + output.name +
                       " was written from another input of this run!");
    }
  }

  FileSource source(*input_name);
  ByteReader in(source);
  if (!console.named()) {
    console.Print(shown_name);
    console.ToColumn(kMessageColumn);
  }

  const FormatEntry* format = FindFormat(DetectFormat(in, shown_name));
  if (format == nullptr) {
    if (input.walked) {
      // A walk takes every file of a folder; those that are no modules are
      // not the user's concern unless asked.
      outcome.result = Result::kPassedOver;
      if (run.verbosity == Verbosity::kVerbose) console.PrintLine("Not a module; passed over");
      return;
    }
    console.PrintLine();
    throw FatalError("Unrecognized file format!");
  }
  outcome.format = format->name();
  console.PrintLine(format->message());
  if (format->convert == nullptr) throw FatalError(kCannotConvert);

  if (!task.mirrored_folder.empty()) MakeFolders(task.mirrored_folder);
  // A file that is there is replaced; a name that was free when the run
  // chose it replaces nothing, also not a file that another run made under
  // it since.
  const bool may_replace = run.force || output.target.exists;
  std::unique_ptr<OutputSink> sink = OpenOutput(
      output.target, output.name, may_replace ? CommitRule::kReplace : CommitRule::kNoReplace);
  VrkWriter writer(*sink);
  Conversion conv(in, writer, console, run.keys);
  try {
    format->convert(conv);
  } catch (const OutputExists&) {
    throw FatalError(ExistsLine(output.name));
  }
  outcome.result = Result::kConverted;
  if (run.verbosity == Verbosity::kVerbose) console.PrintLine("Written: " + output.name);
}

void RunTask(const Task& task, const TaskRun& run, bool json, Outcome& outcome) {
  try {
    ConvertOne(task, run, outcome);
  } catch (const FatalError& e) {
    outcome.result = Result::kFailed;
    outcome.errors.emplace_back(e.what());
    if (!json) run.console.Fatal(e.what());
  }
}

#if TOVRK_JSON
constexpr bool kHaveJson = true;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string JsonLine(const Task& task, const Outcome& outcome) {
  nlohmann::ordered_json line;
  line["input"] = task.input.shown;
  if (!outcome.output.empty() && outcome.result != Result::kPassedOver) {
    line["output"] = outcome.output;
  } else {
    line["output"] = nullptr;
  }
  if (outcome.format.empty()) {
    line["format"] = nullptr;
  } else {
    line["format"] = outcome.format;
  }
  line["result"] = ResultName(outcome.result);
  line["warnings"] = SplitLines(outcome.warnings.text());
  line["errors"] = outcome.errors;
  return line.dump();
}
#else
// Built without a JSON library: --json is refused before anything is done.
constexpr bool kHaveJson = false;
std::string JsonLine(const Task&, const Outcome&) { return {}; }
#endif

// A console for the lines of one input, as the run wants them.
class TaskConsole {
 public:
  TaskConsole(Console& whole, const Task& task, const RunOptions& options, bool named,
              Outcome& outcome) {
    if (options.json) {
      console_.emplace(null_, outcome.warnings, false);
    } else if (named) {
      TextOut& out = options.verbosity == Verbosity::kQuiet ? null_ : outcome.text.out();
      console_.emplace(out, outcome.text.err(), LinePrefix{task.input.shown + ": "});
    } else if (options.verbosity == Verbosity::kQuiet) {
      console_.emplace(null_, whole.error_stream(), false);
    }
    if (console_ && options.verbosity == Verbosity::kQuiet) console_->HideWarnings();
    console_ptr_ = console_ ? &*console_ : &whole;
    if (options.verbosity == Verbosity::kQuiet) whole.HideWarnings();
  }
  Console& get() { return *console_ptr_; }

 private:
  NullTextOut null_;
  std::optional<Console> console_;
  Console* console_ptr_;
};

int RunMany(const RunOptions& options, std::span<const std::string> words, bool summary,
            Console& console, KeyInput& keys) {
  std::vector<Task> tasks;
  if (!summary) {
    // INPUT [OUTPUT]
    const std::vector<InputName> input = ExpandInputs(words.first(1), options.walk);
    tasks.push_back(PlanOne(input[0], words.size() == 2 ? &words[1] : nullptr));
  } else {
    const std::vector<InputName> inputs = ExpandInputs(words, options.walk);
    tasks.reserve(inputs.size());
    std::unordered_map<std::string, std::vector<size_t>> writers;
    for (const InputName& input : inputs) {
      tasks.push_back(PlanMany(input, options));
      Task& task = tasks.back();
      if (!task.made_up.empty()) {
        std::vector<size_t>& same = writers[task.made_up];
        task.same_output = same;
        same.push_back(tasks.size() - 1);
      }
    }
  }
  const bool named = tasks.size() > 1;
  const bool quiet = options.verbosity == Verbosity::kQuiet;

  std::vector<Outcome> outcomes(tasks.size());
  OrderedJobs jobs(tasks.size(), named ? options.jobs : 1);
  NoKeys no_keys;
  ProgressLine progress(named && !quiet, ProgressLine::Unit::kFiles, tasks.size());
  size_t converted = 0;
  size_t passed_over = 0;
  std::vector<std::string> failed;
  jobs.Run(
      [&](size_t i) {
        TaskConsole task_console(console, tasks[i], options, named, outcomes[i]);
        const TaskRun run{task_console.get(), named ? static_cast<KeyInput&>(no_keys) : keys,
                          options.verbosity, options.force, [&](size_t j) {
                            jobs.WaitFor(j);
                            return outcomes[j].result == Result::kConverted;
                          }};
        RunTask(tasks[i], run, options.json, outcomes[i]);
      },
      [&](size_t i) {
        Outcome& outcome = outcomes[i];
        if (options.json) {
          console.PrintLine(JsonLine(tasks[i], outcome));
        } else if (!outcome.text.empty()) {
          progress.Clear();
          outcome.text.Replay(console.output_stream(), console.error_stream());
        }
        outcome.text.clear();
        switch (outcome.result) {
          case Result::kConverted: ++converted; break;
          case Result::kPassedOver: ++passed_over; break;
          case Result::kFailed: failed.push_back(tasks[i].input.shown); break;
        }
        progress.Update(i + 1);
      });
  progress.Clear();
  if (summary && !options.json && !quiet) {
    std::string line = "Files converted: " + std::to_string(converted) +
                       ", failed: " + std::to_string(failed.size());
    if (passed_over > 0) line += ", passed over: " + std::to_string(passed_over);
    console.PrintLine(line);
    if (named) {
      for (const std::string& name : failed) console.PrintLine("Failed: " + name);
    }
  }
  return failed.empty() ? 0 : 1;
}

bool IsStandardOutput(const std::string& name) {
  try {
    const OutputTarget target = ResolveOutput(name, true);
    return target.kind == OutputKind::kStandardOutput && target.descriptor == STDOUT_FILENO;
  } catch (const FatalError&) {
    return false;  // the conversion reports it
  }
}

int Run(const CommandLine& line, const RunOptions& options, Console& console, KeyInput& keys) {
  const bool quiet = options.verbosity == Verbosity::kQuiet;
  if (!options.json && !quiet) {
    console.PrintLine(VersionLine());
    console.PrintLine(kCredit);
    console.PrintLine();
  }
  try {
    // The classic forms, INPUT and INPUT OUTPUT, print what they always
    // printed; -t, -r and three names or more end with a count.
    const bool many = options.target_dir || options.walk.recursive || line.words.size() > 2;
    if (options.target_dir &&
        ResolveOutput(*options.target_dir, false).kind != OutputKind::kDirectory) {
      throw FatalError("Error: Cannot write into " + *options.target_dir + ": No such directory");
    }
    if (line.words.empty()) throw FatalError("No filename specified");
    return RunMany(options, line.words, many, console, keys);
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    return 1;
  }
}

}  // namespace

int RunTovrk(std::span<const std::string> args, Console& console, KeyInput& keys) {
  const CommandSyntax& syntax = TovrkCommandLine();
  CommandLine line = syntax.Parse(args);
  RunOptions options;
  options.target_dir = line.Value("target-directory");
  options.walk = {line.Has(kRecursiveOption.name), line.Has(kFollowOption.name)};
  options.jobs = syntax.Jobs(line);
  options.json = line.Has("json");
  options.force = line.Has("force");
  options.verbosity = line.verbosity();
  syntax.CheckVerbosity(line);
  const bool pair = !options.target_dir && !options.walk.recursive && line.words.size() <= 2;
  const bool to_standard_output =
      pair && (line.words.size() == 2 ? IsStandardOutput(line.words[1])
                                      : line.words.size() == 1 && line.words[0] == kStandardInput);
  if (line.error.empty() && options.json && to_standard_output) {
    line.error = syntax.ErrorLine("Option --json needs standard output; name an output file");
  }
  if (line.version) {
    console.PrintLine(VersionLine());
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
  if (options.json && !kHaveJson) {
    console.Fatal("Error: This tovrk was built without JSON output!");
    return 1;
  }
  if (to_standard_output) {
    // The module goes to standard output; what the console says goes to the
    // error stream instead, line by line as in a log.
    Console diverted(console.error_stream(), console.error_stream(), false);
    int status = Run(line, options, diverted, keys);
    diverted.Flush();
    return status;
  }
  return Run(line, options, console, keys);
}

MemoryConversion ConvertInMemory(std::span<const uint8_t> module, std::string_view name,
                                 Console& console) {
  MemoryConversion result;
  MemorySource source(module);
  ByteReader in(source);
  result.format = DetectFormat(in, name);
  const FormatEntry* format = FindFormat(result.format);
  if (format == nullptr || format->convert == nullptr) {
    result.fatal_line = format == nullptr ? "Unrecognized file format!" : kCannotConvert;
    return result;
  }
  MemorySink sink;
  NoKeys keys;
  try {
    VrkWriter writer(sink);
    Conversion conv(in, writer, console, keys);
    format->convert(conv);
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    result.fatal_line = e.what();
    return result;
  }
  result.converted = sink.committed();
  result.vrk = sink.bytes();
  return result;
}

}  // namespace vrk
