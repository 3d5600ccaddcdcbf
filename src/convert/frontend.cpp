#include "convert/frontend.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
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
#include "unpack/walk.h"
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
    "Converts MOD, S3M, STX, STM, MTM, 669, FAR, ULT, MED, PSM, XM and IT modules to VRK.";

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
    "A module in an archive, a compressed file (gz, bz2, xz, lzma, zst, Z) or\n"
    "a packed file (MMCMP, PowerPacker) is converted as if it were unpacked;\n"
    "an archive of several modules needs -t DIR. An output replaces a file of\n"
    "that name, in one step.\n";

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
  bool many = false;  // -t, -r or three names or more: the run ends with a count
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

// What became of one source of an input: the input itself, or a module or
// other member of the archive it is.
struct Entry {
  std::string input;        // as the lines name it
  Result result = Result::kFailed;
  std::string output;       // the file it writes, once known
  std::string_view format;  // name of the format recognised
  std::vector<std::string> errors;
  StringTextOut warnings;   // --json: the warning lines
};

struct Outcome {
  std::deque<Entry> entries;  // at least one once the input is done
  std::vector<std::string> written;  // the outputs written, by the names made up
  CapturedText text;          // the lines, in a run over several inputs
  StringTextOut loose_warnings;  // --json: warnings of no source in particular

  Entry& Add(std::string input) {
    Entry& entry = entries.emplace_back();
    entry.input = std::move(input);
    return entry;
  }
};

constexpr const char* kNoNameForStandardInput =
    "Error: Standard input has no name to name its output after";
constexpr std::string_view kPassedOverLine = "Not a module; passed over";

// The folder below -t DIR an input's outputs go into.
std::string FolderOf(const Task& task, const RunOptions& options) {
  return task.mirrored_folder.empty() ? *options.target_dir : task.mirrored_folder;
}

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
    task.error = kNoNameForStandardInput;
  } else if (options.target_dir && input.walked) {
    // The tree below the folder named, made again below the target.
    const size_t slash = input.relative.rfind('/');
    if (slash != std::string::npos) {
      task.mirrored_folder = JoinPath(*options.target_dir, input.relative.substr(0, slash));
    }
    task.made_up = JoinPath(FolderOf(task, options), DefaultOutputName(BaseName(input.relative)));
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

// The folders of a member's path as stored, without any part that would lead
// out of the folder it is made again in ("", ".", ".."); empty when it has
// none.
std::string MemberFolders(std::string_view path) {
  std::string folders;
  size_t begin = 0;
  for (size_t slash; (slash = path.find('/', begin)) != std::string_view::npos; begin = slash + 1) {
    const std::string_view part = path.substr(begin, slash - begin);
    if (part.empty() || part == "." || part == "..") continue;
    if (!folders.empty()) folders += '/';
    folders += part;
  }
  return folders;
}

// Where the module of a member of an archive, or of a compressed or packed
// input, goes: its name made up from the source's name (the member's path;
// the input's name without the compressor's extension). `member` is set for
// a member of an archive.
struct SourceOutput {
  OutputChoice choice;
  std::string folder;  // to make first
};

SourceOutput ChooseSourceOutput(const Task& task, const RunOptions& options,
                                const std::string& input_path, const std::string& source_name,
                                bool member) {
  const std::string base = DefaultOutputName(BaseName(source_name));
  if (options.target_dir) {
    // Below -t DIR, the member keeps its folders, as a walk keeps its tree.
    std::string folder = FolderOf(task, options);
    if (member) {
      const std::string inner = MemberFolders(source_name);
      if (!inner.empty()) folder = JoinPath(folder, inner);
    }
    SourceOutput out;
    out.choice.name = JoinPath(folder, base);
    if (folder != *options.target_dir) out.folder = folder;
    out.choice.target = ResolveOutput(out.choice.name, false);
    if (out.choice.target.kind == OutputKind::kDirectory) {
      throw FatalError("Error: Cannot write " + out.choice.name + ": Is a directory");
    }
    return out;
  }
  if (task.typed_output != nullptr || (task.input.path == kStandardInput && !options.many)) {
    // INPUT OUTPUT, and tovrk - alone: the output as for a plain file,
    // named after the module's own name in a folder.
    if (task.typed_output != nullptr && task.typed_output->empty()) {
      throw FatalError("Error: Empty output name!");
    }
    const std::string dash = kStandardInput;
    return {ChooseOutput(source_name, task.typed_output != nullptr ? task.typed_output : &dash), {}};
  }
  if (task.input.path == kStandardInput) throw FatalError(kNoNameForStandardInput);
  // Beside the input.
  const std::string folder = input_path.substr(0, input_path.size() - BaseName(input_path).size());
  SourceOutput out;
  out.choice.name = member ? folder + base : DefaultOutputName(source_name);
  out.choice.target = ResolveOutput(out.choice.name, false);
  if (out.choice.target.kind == OutputKind::kDirectory) {
    throw FatalError("Error: Cannot write " + out.choice.name + ": Is a directory");
  }
  return out;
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

// Which inputs of a run are containers (archives, compressed or packed
// files): what they write is known only once they are done, so a later
// input waits for them before it commits a file.
class InputKinds {
 public:
  explicit InputKinds(size_t count) : kinds_(count, kUnknown) {}

  // The first call for an input counts.
  void Set(size_t i, bool container) {
    {
      std::lock_guard lock(mutex_);
      if (kinds_[i] != kUnknown) return;
      kinds_[i] = container ? kContainer : kPlain;
      if (container) containers_.insert(i);
      while (known_ < kinds_.size() && kinds_[known_] != kUnknown) ++known_;
    }
    changed_.notify_all();
  }

  // Waits until the kinds of the inputs before i are known; the containers
  // among them. (Inputs are worked on in order, so each of them is done or
  // under way.)
  std::vector<size_t> ContainersBefore(size_t i) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return known_ >= i; });
    return {containers_.begin(), containers_.lower_bound(i)};
  }

 private:
  static constexpr uint8_t kUnknown = 0, kPlain = 1, kContainer = 2;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<uint8_t> kinds_;
  std::set<size_t> containers_;
  size_t known_ = 0;
};

// What the inputs of one run share.
struct RunShared {
  const RunOptions& options;
  OrderedJobs& jobs;
  std::vector<Outcome>& outcomes;
  InputKinds kinds;
  // The tasks whose made-up output has a name, by that name.
  std::unordered_map<std::string, std::vector<size_t>> planned;

  // Whether input j (< the asking one) wrote `name`; waits until it is done.
  bool Wrote(size_t j, const std::string& name) {
    jobs.WaitFor(j);
    const std::vector<std::string>& written = outcomes[j].written;
    return std::find(written.begin(), written.end(), name) != written.end();
  }
};

// A console for the lines about one source of a run, as the run wants them.
class SourceConsole {
 public:
  // `text`: where a named console's lines go (nothing: straight to `whole`).
  SourceConsole(Console& whole, const RunOptions& options, bool named, const std::string& name,
                CapturedText* text, StringTextOut& warnings) {
    const bool quiet = options.verbosity == Verbosity::kQuiet;
    if (options.json) {
      console_.emplace(null_, warnings, false);
    } else if (named) {
      TextOut& out = quiet ? null_ : text != nullptr ? text->out() : whole.output_stream();
      console_.emplace(out, text != nullptr ? text->err() : whole.error_stream(),
                       LinePrefix{name + ": "});
    } else if (quiet) {
      console_.emplace(null_, whole.error_stream(), false);
    }
    if (console_ && quiet) console_->HideWarnings();
    console_ptr_ = console_ ? &*console_ : &whole;
  }
  SourceConsole(const SourceConsole&) = delete;
  SourceConsole& operator=(const SourceConsole&) = delete;
  Console& get() { return *console_ptr_; }

 private:
  NullTextOut null_;
  std::optional<Console> console_;
  Console* console_ptr_;
};

// An output that, before it is committed, asks whether it still may be:
// another input of the run may have written the same file meanwhile.
class CheckedCommit final : public OutputSink {
 public:
  CheckedCommit(std::unique_ptr<OutputSink> sink, std::function<void()> check)
      : sink_(std::move(sink)), check_(std::move(check)) {}
  uint64_t Position() const override { return sink_->Position(); }
  void Seek(uint64_t offset) override { sink_->Seek(offset); }
  void Write(std::span<const uint8_t> data) override { sink_->Write(data); }
  void WriteAt(uint64_t offset, std::span<const uint8_t> data) override { sink_->WriteAt(offset, data); }
  void Commit() override {
    check_();
    sink_->Commit();
  }
  bool CanWriteBack() const override { return sink_->CanWriteBack(); }

 private:
  std::unique_ptr<OutputSink> sink_;
  std::function<void()> check_;
};

std::string WrittenBeforeLine(const std::string& output) {
  return "Error: The output file " + output + " was written from another input of this run!";
}

// One input of a run: the file itself converted, or every module of the
// archive, compressed or packed file it is.
class InputRun final : public unpack::Visitor {
 public:
  InputRun(size_t index, const Task& task, RunShared& shared, Console& console, bool named,
           KeyInput& keys, Console& whole)
      : index_(index), task_(task), shared_(shared), options_(shared.options),
        outcome_(shared.outcomes[index]), console_(console), named_(named), keys_(keys),
        whole_(whole) {}

  // Converts what the input holds; a failure of the input as a whole (or
  // of the plain file it is) is its entry's, and its fatal line is printed.
  void Run() {
    try {
      Body();
    } catch (const FatalError& e) {
      Entry& entry = plain_entry_ != nullptr ? *plain_entry_ : NewEntry(task_.input.shown);
      entry.result = Result::kFailed;
      entry.errors.emplace_back(e.what());
      if (!options_.json) console_.Fatal(e.what());
    }
    shared_.kinds.Set(index_, false);
    if (outcome_.loose_warnings.text().empty()) return;
    if (outcome_.entries.empty()) NewEntry(task_.input.shown).result = Result::kPassedOver;
    outcome_.entries.back().warnings.Write(outcome_.loose_warnings.text());
    outcome_.loose_warnings.clear();
  }

  bool Wanted(const unpack::Source& source, std::span<const uint8_t> head) override {
    asked_ = true;
    shared_.kinds.Set(index_, !source.chain.empty());
    if (source.chain.empty()) return true;  // the file itself
    MemorySource bytes(head);
    ByteReader in(bytes);
    if (DetectFormat(in, source.output_name) == kFormatUnknown) {
      if (Member(source)) {
        PassOver(source);
        return false;
      }
      return true;  // a compressed file holding no module: told as for a plain file
    }
    ++modules_;
    return each_ || !held_;
  }

  void Take(const unpack::Source& source) override {
    if (source.chain.empty()) {
      Plain(*source.bytes);
    } else if (each_ || !Member(source)) {
      Module(source);
    } else {
      held_ = source;
    }
  }

 private:
  void Body() {
    // The output a plain file gets is chosen before the input is looked at,
    // as it always was; its error counts only for a plain file.
    try {
      plain_output_ = TaskOutput(task_);
    } catch (const FatalError& e) {
      output_error_ = e.what();
    }
    const InputName& input = task_.input;
    if (!input.error.empty()) throw FatalError(input.error);
    if (input.path.empty()) throw FatalError("No filename specified");
    if (input.path == kStandardInput) {
      input_path_ = StandardInputPath();
      shown_ = input.shown;
    } else {
      std::optional<std::string> found =
          input.walked ? std::optional(input.path) : ResolveInput(input.path);
      if (!found) {
        if (!output_error_.empty()) throw FatalError(output_error_);
        RejectNonFile(input.path);
        throw FatalError("File not found!");
      }
      input_path_ = *found;
      shown_ = *found;
    }

    auto file = std::make_shared<FileSource>(
        input_path_, input.walked ? FileSource::Known::kRegularFile : FileSource::Known::kName);
    unpack::Budget budget(unpack::Limits{}, [this](const std::string& line) { console_.Warning(line); });
    // Each module is converted as it comes with -t; without, the one module
    // once the walk has shown that there is only one.
    each_ = options_.target_dir.has_value();
    unpack::Walk(file, shown_, budget, unpack::WalkOptions{}, *this);
    if (!asked_) {
      // Taken for a container, but nothing came of it (damaged, or no
      // container after all): the file as it is.
      Plain(*file);
    } else if (held_) {
      if (modules_ > 1) {
        // The command names the input as it is typed: "-" for standard input.
        const std::string typed = input.path == kStandardInput ? input.path : input.shown;
        throw FatalError("Error: " + shown_ + " holds " + std::to_string(modules_) +
                         " modules; tovrk -t DIR " + typed + " converts each");
      }
      Module(*held_);
    }
    if (!took_) {
      // An archive with no module in it.
      if (!input.walked) throw FatalError("Error: " + shown_ + " holds no module");
      if (outcome_.entries.empty()) NewEntry(input.shown).result = Result::kPassedOver;
    }
  }

  Entry& NewEntry(const std::string& name) {
    Entry& entry = outcome_.Add(name);
    entry.warnings.Write(outcome_.loose_warnings.text());
    outcome_.loose_warnings.clear();
    return entry;
  }

  bool Member(const unpack::Source& source) const { return source.display_name != shown_; }

  // The entry and the console of a source that is not the input itself.
  // Members of an archive in a run over many inputs are named in every
  // line; a compressed or packed file's module is told as the file.
  struct SourceLines {
    SourceLines(InputRun& run, const std::string& name, bool member)
        : entry(run.NewEntry(name)),
          console(run.named_ || (member && run.options_.many) ? run.whole_ : run.console_,
                  run.options_, run.named_ || (member && run.options_.many), name,
                  run.named_ ? &run.outcome_.text : nullptr, entry.warnings) {}
    Entry& entry;
    SourceConsole console;
  };

  void PassOver(const unpack::Source& source) {
    SourceLines lines(*this, source.display_name, true);
    lines.entry.result = Result::kPassedOver;
    // Under -r the members of an archive a walk found are named only when
    // asked, as the walk's own files are.
    if (task_.input.walked && options_.verbosity != Verbosity::kVerbose) return;
    Console& console = lines.console.get();
    if (!console.named()) {
      console.Print(source.display_name);
      console.ToColumn(kMessageColumn);
    }
    console.PrintLine(kPassedOverLine);
  }

  // The input is a plain file (or read as one): converted as it always was.
  void Plain(InputSource& bytes) {
    shared_.kinds.Set(index_, false);
    took_ = true;
    Entry& entry = NewEntry(task_.input.shown);
    plain_entry_ = &entry;
    if (!output_error_.empty()) throw FatalError(output_error_);
    const OutputChoice& output = *plain_output_;
    entry.output = output.name;
    CheckNotInput(output);
    for (size_t earlier : task_.same_output) {
      if (shared_.Wrote(earlier, output.name)) throw FatalError(WrittenBeforeLine(output.name));
    }
    Convert(bytes, shown_, shown_, output, task_.mirrored_folder, task_.input.walked, console_, entry);
  }

  // A module of an archive, or of a compressed or packed input.
  void Module(const unpack::Source& source) {
    took_ = true;
    const bool member = Member(source);
    SourceLines lines(*this, source.display_name, member);
    try {
      const SourceOutput output =
          ChooseSourceOutput(task_, options_, input_path_, source.output_name, member);
      lines.entry.output = output.choice.name;
      CheckNotInput(output.choice);
      // Inputs planned to write this name come first, and so do the modules
      // of this input before it.
      const std::vector<std::string>& own = outcome_.written;
      if (std::find(own.begin(), own.end(), output.choice.name) != own.end()) {
        throw FatalError(WrittenBeforeLine(output.choice.name));
      }
      if (auto planned = shared_.planned.find(output.choice.name); planned != shared_.planned.end()) {
        for (size_t earlier : planned->second) {
          if (earlier < index_ && shared_.Wrote(earlier, output.choice.name)) {
            throw FatalError(WrittenBeforeLine(output.choice.name));
          }
        }
      }
      Convert(*source.bytes, source.display_name, source.output_name, output.choice, output.folder,
              task_.input.walked, lines.console.get(), lines.entry);
    } catch (const FatalError& e) {
      lines.entry.result = Result::kFailed;
      lines.entry.errors.emplace_back(e.what());
      if (!options_.json) lines.console.get().Fatal(e.what());
    }
  }

  void CheckNotInput(const OutputChoice& output) const {
    // A file that was not there when the output was chosen is not the input
    // (which was there all along); a file that appears under that name
    // meanwhile is not replaced but by --force.
    if (output.target.kind == OutputKind::kFile && !output.target.exists) return;
    const std::string compared = output.target.kind == OutputKind::kStandardOutput
                                     ? "/proc/self/fd/" + std::to_string(output.target.descriptor)
                                     : output.target.path;
    if (SameFile(input_path_, compared)) {
      throw FatalError("Error: The output file " + output.name + " is the input file!");
    }
  }

  // Before a file is committed: no container input before this one wrote it.
  void CheckContainersBefore(const std::string& output) {
    for (size_t earlier : shared_.kinds.ContainersBefore(index_)) {
      if (shared_.Wrote(earlier, output)) throw FatalError(WrittenBeforeLine(output));
    }
  }

  // One conversion, from the name line to "Conversion complete!".
  void Convert(InputSource& bytes, const std::string& shown, const std::string& recognition,
               const OutputChoice& output, const std::string& folder, bool walked, Console& console,
               Entry& entry) {
    ByteReader in(bytes);
    if (!console.named()) {
      console.Print(shown);
      console.ToColumn(kMessageColumn);
    }
    const FormatEntry* format = FindFormat(DetectFormat(in, recognition));
    if (format == nullptr) {
      if (walked) {
        // A walk takes every file of a folder; those that are no modules are
        // not the user's concern unless asked.
        entry.result = Result::kPassedOver;
        if (options_.verbosity == Verbosity::kVerbose) console.PrintLine(kPassedOverLine);
        return;
      }
      console.PrintLine();
      throw FatalError("Unrecognized file format!");
    }
    entry.format = format->name();
    console.PrintLine(format->message());
    if (format->convert == nullptr) throw FatalError(kCannotConvert);

    // A file that is there is replaced; a name that was free when the run
    // chose it replaces nothing, also not a file that another run made
    // under it since.
    const bool may_replace = options_.force || output.target.exists;
    std::function<void()> make_folder;
    if (!folder.empty()) make_folder = [&folder] { MakeFolders(folder); };
    auto sink = std::make_unique<CheckedCommit>(
        OpenOutput(output.target, output.name,
                   may_replace ? CommitRule::kReplace : CommitRule::kNoReplace, make_folder),
        [this, &output] { CheckContainersBefore(output.name); });
    VrkWriter writer(*sink);
    Conversion conv(in, writer, console, keys_);
    try {
      format->convert(conv);
    } catch (const OutputExists&) {
      throw FatalError(ExistsLine(output.name));
    }
    entry.result = Result::kConverted;
    outcome_.written.push_back(output.name);
    if (options_.verbosity == Verbosity::kVerbose) console.PrintLine("Written: " + output.name);
  }

  const size_t index_;
  const Task& task_;
  RunShared& shared_;
  const RunOptions& options_;
  Outcome& outcome_;
  Console& console_;  // the input's own console
  const bool named_;  // lines begin with the input's name
  KeyInput& keys_;
  Console& whole_;
  std::string input_path_;  // what is read
  std::string shown_;       // what the lines call it
  std::optional<OutputChoice> plain_output_;
  std::string output_error_;  // why the plain file's output cannot be chosen
  Entry* plain_entry_ = nullptr;
  bool each_ = false;
  bool asked_ = false;  // the walk asked about a source
  bool took_ = false;   // a source was converted, or tried
  int modules_ = 0;
  std::optional<unpack::Source> held_;
};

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

std::string JsonLine(const Entry& entry) {
  nlohmann::ordered_json line;
  line["input"] = entry.input;
  if (!entry.output.empty() && entry.result != Result::kPassedOver) {
    line["output"] = entry.output;
  } else {
    line["output"] = nullptr;
  }
  if (entry.format.empty()) {
    line["format"] = nullptr;
  } else {
    line["format"] = entry.format;
  }
  line["result"] = ResultName(entry.result);
  line["warnings"] = SplitLines(entry.warnings.text());
  line["errors"] = entry.errors;
  return line.dump();
}
#else
// Built without a JSON library: --json is refused before anything is done.
constexpr bool kHaveJson = false;
std::string JsonLine(const Entry&) { return {}; }
#endif

int RunMany(const RunOptions& options, std::span<const std::string> words, Console& console,
            KeyInput& keys) {
  std::vector<Task> tasks;
  std::unordered_map<std::string, std::vector<size_t>> writers;
  if (!options.many) {
    // INPUT [OUTPUT]
    const std::vector<InputName> input = ExpandInputs(words.first(1), options.walk);
    tasks.push_back(PlanOne(input[0], words.size() == 2 ? &words[1] : nullptr));
  } else {
    const std::vector<InputName> inputs = ExpandInputs(words, options.walk);
    tasks.reserve(inputs.size());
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
  if (quiet) console.HideWarnings();

  std::vector<Outcome> outcomes(tasks.size());
  OrderedJobs jobs(tasks.size(), named ? options.jobs : 1);
  RunShared shared{options, jobs, outcomes, InputKinds(tasks.size()), std::move(writers)};
  NoKeys no_keys;
  ProgressLine progress(named && !quiet, ProgressLine::Unit::kFiles, tasks.size());
  size_t converted = 0;
  size_t passed_over = 0;
  std::vector<std::string> failed;
  jobs.Run(
      [&](size_t i) {
        Outcome& outcome = outcomes[i];
        SourceConsole task_console(console, options, named, tasks[i].input.shown, &outcome.text,
                                   outcome.loose_warnings);
        InputRun(i, tasks[i], shared, task_console.get(), named,
                 named ? static_cast<KeyInput&>(no_keys) : keys, console)
            .Run();
      },
      [&](size_t i) {
        Outcome& outcome = outcomes[i];
        if (!outcome.text.empty()) {
          progress.Clear();
          outcome.text.Replay(console.output_stream(), console.error_stream());
        }
        outcome.text.clear();
        for (const Entry& entry : outcome.entries) {
          if (options.json) console.PrintLine(JsonLine(entry));
          switch (entry.result) {
            case Result::kConverted: ++converted; break;
            case Result::kPassedOver: ++passed_over; break;
            case Result::kFailed: failed.push_back(entry.input); break;
          }
        }
        outcome.entries.clear();
        progress.Update(i + 1);
      });
  progress.Clear();
  if (options.many && !options.json && !quiet) {
    std::string line = "Files converted: " + std::to_string(converted) +
                       ", failed: " + std::to_string(failed.size());
    if (passed_over > 0) line += ", passed over: " + std::to_string(passed_over);
    console.PrintLine(line);
    if (named || failed.size() + converted + passed_over > 1) {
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
    if (options.target_dir &&
        ResolveOutput(*options.target_dir, false).kind != OutputKind::kDirectory) {
      throw FatalError("Error: Cannot write into " + *options.target_dir + ": No such directory");
    }
    if (line.words.empty()) throw FatalError("No filename specified");
    return RunMany(options, line.words, console, keys);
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
  options.many = options.target_dir || options.walk.recursive || line.words.size() > 2;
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
