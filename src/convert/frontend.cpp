#include "convert/frontend.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>

#include "convert/names.h"
#include "formats/conversion.h"
#include "formats/format_table.h"
#include "platform/byte_reader.h"
#include "platform/command_line.h"
#include "platform/fatal.h"
#include "platform/files.h"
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
    {"target-directory", 't', "DIR", "convert every name given into DIR under its\ndefault name"},
};

const CommandSyntax& TovrkCommandLine() {
  static const CommandSyntax syntax("tovrk", "INPUT [OUTPUT]", SIZE_MAX, kOptions);
  return syntax;
}

constexpr std::string_view kDescription =
    "Converts the module INPUT into a VRK module. Without an extension, INPUT is\n"
    "tried with MOD, NST, WOW, OCT, FAR, ULT, MMD, MED, MTM, 669, STM and S3M.\n"
    "The output is INPUT with the extension .vrk, or OUTPUT (.vrk appended); an\n"
    "existing directory as OUTPUT takes the file under its default name, and - is\n"
    "standard output. With -t DIR, every name given is converted into DIR\n"
    "(tovrk -t DIR FILE...), past any that fails, and a last line counts them.\n";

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
  if (typed_output == nullptr) {
    name = DefaultOutputName(typed_input);
  } else {
    OutputTarget given = ResolveOutput(*typed_output, true);
    if (given.kind == OutputKind::kStream || given.kind == OutputKind::kStandardOutput) {
      // A pipe, a device or standard output is written as it is named.
      return {*typed_output, given};
    }
    name = given.kind == OutputKind::kDirectory
               ? JoinPath(*typed_output, DefaultOutputName(BaseName(typed_input)))
               : ExplicitOutputName(*typed_output);
  }
  OutputTarget target = ResolveOutput(name, false);
  if (target.kind == OutputKind::kDirectory) {
    throw FatalError("Error: Cannot write " + name + ": Is a directory");
  }
  return {name, target};
}

// One conversion, from the input's name line to "Conversion complete!".
// `written` holds the files an earlier conversion of the same run wrote;
// the output of this one is added to it.
void ConvertOne(const std::string& typed_input, const std::string* typed_output,
                std::vector<std::string>& written, Console& console, KeyInput& keys) {
  if (typed_input.empty()) throw FatalError("No filename specified");
  if (typed_output != nullptr && typed_output->empty()) {
    throw FatalError("Error: Empty output name!");
  }
  const OutputChoice output = ChooseOutput(typed_input, typed_output);

  std::optional<std::string> input_name = ResolveInput(typed_input);
  if (!input_name) {
    RejectNonFile(typed_input);
    throw FatalError("File not found!");
  }
  const std::string compared = output.target.kind == OutputKind::kStandardOutput
                                   ? "/proc/self/fd/" + std::to_string(output.target.descriptor)
                                   : output.target.path;
  if (SameFile(*input_name, compared)) {
    throw FatalError("Error: The output file " + output.name + " is the input file!");
  }
  if (output.target.kind == OutputKind::kFile &&
      std::find(written.begin(), written.end(), output.target.path) != written.end()) {
    throw FatalError("Error: The output file " + output.name +
                     " was written from another input of this run!");
  }

  FileSource source(*input_name);
  ByteReader in(source);
  console.Print(*input_name);
  console.ToColumn(kMessageColumn);

  const FormatEntry* format = FindFormat(DetectFormat(in, *input_name));
  if (format == nullptr) {
    console.PrintLine();
    throw FatalError("Unrecognized file format!");
  }
  console.PrintLine(format->message());
  if (format->convert == nullptr) throw FatalError(kCannotConvert);

  std::unique_ptr<OutputSink> sink = OpenOutput(output.target, output.name);
  VrkWriter writer(*sink);
  Conversion conv(in, writer, console, keys);
  format->convert(conv);
  if (output.target.kind == OutputKind::kFile) written.push_back(output.target.path);
}

// tovrk -t DIR FILE...: every file into DIR, going on past one that fails.
int ConvertIntoDirectory(const std::string& dir, std::span<const std::string> files,
                         Console& console, KeyInput& keys) {
  if (ResolveOutput(dir, false).kind != OutputKind::kDirectory) {
    throw FatalError("Error: Cannot write into " + dir + ": No such directory");
  }
  if (files.empty()) throw FatalError("No filename specified");
  std::vector<std::string> written;
  size_t converted = 0;
  size_t failed = 0;
  for (const std::string& file : files) {
    try {
      ConvertOne(file, &dir, written, console, keys);
      ++converted;
    } catch (const FatalError& e) {
      console.Fatal(e.what());
      ++failed;
    }
  }
  console.PrintLine("Files converted: " + std::to_string(converted) +
                    ", failed: " + std::to_string(failed));
  return failed == 0 ? 0 : 1;
}

bool IsStandardOutput(const std::string& name) {
  try {
    const OutputTarget target = ResolveOutput(name, true);
    return target.kind == OutputKind::kStandardOutput && target.descriptor == STDOUT_FILENO;
  } catch (const FatalError&) {
    return false;  // the conversion reports it
  }
}

int Run(const CommandLine& line, Console& console, KeyInput& keys) {
  console.PrintLine(VersionLine());
  console.PrintLine(kCredit);
  console.PrintLine();
  try {
    if (std::optional<std::string> dir = line.Value("target-directory")) {
      return ConvertIntoDirectory(*dir, line.words, console, keys);
    }
    std::vector<std::string> written;
    ConvertOne(line.words.empty() ? std::string() : line.words[0],
               line.words.size() == 2 ? &line.words[1] : nullptr, written, console, keys);
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int RunTovrk(std::span<const std::string> args, Console& console, KeyInput& keys) {
  const CommandSyntax& syntax = TovrkCommandLine();
  CommandLine line = syntax.Parse(args);
  if (line.error.empty() && !line.Has("target-directory") && line.words.size() > 2) {
    line.error = syntax.ErrorLine("Too many names");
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
  if (!line.Has("target-directory") && line.words.size() == 2 && IsStandardOutput(line.words[1])) {
    // The module goes to standard output; what the console says goes to the
    // error stream instead, line by line as in a log.
    Console diverted(console.error_stream(), console.error_stream(), false);
    int status = Run(line, diverted, keys);
    diverted.Flush();
    return status;
  }
  return Run(line, console, keys);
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
