#include "convert/frontend.h"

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
    "Converts MOD, S3M, STM, MTM, 669, FAR, ULT and MED modules to VRK.";

constexpr std::string_view kUsage =
    "Usage: tovrk INPUT [OUTPUT]\n"
    "Converts the module INPUT into a VRK module. Without an extension, INPUT is\n"
    "tried with MOD, NST, WOW, OCT, FAR, ULT, MMD, MED, MTM, 669, STM and S3M.\n"
    "The output is INPUT with the extension .vrk, or OUTPUT (.vrk appended).\n"
    "  -h, --help   show this text\n"
    "  --version    show the version\n"
    "  --           end of options (for names that begin with -)";

void Convert(const CommandLine& line, Console& console, KeyInput& keys) {
  if (line.words.empty() || line.words[0].empty()) throw FatalError("No filename specified");
  const std::string& typed_input = line.words[0];
  std::string output_name;
  if (line.words.size() == 2) {
    if (line.words[1].empty()) throw FatalError("Error: Empty output name!");
    output_name = ExplicitOutputName(line.words[1]);
  } else {
    output_name = DefaultOutputName(typed_input);
  }

  std::optional<std::string> input_name = ResolveInput(typed_input);
  if (!input_name) throw FatalError("File not found!");
  if (SameFile(*input_name, output_name)) {
    throw FatalError("Error: The output file " + output_name + " is the input file!");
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
  console.PrintLine(format->message);
  if (format->convert == nullptr) throw FatalError(kCannotConvert);

  AtomicOutputFile output(output_name);
  VrkWriter writer(output);
  Conversion conv(in, writer, console, keys);
  format->convert(conv);
}

}  // namespace

int RunTovrk(std::span<const std::string> args, Console& console, KeyInput& keys) {
  CommandLine line = ParseCommandLine(args, 2);
  if (line.version) {
    console.PrintLine(VersionLine());
    return 0;
  }
  if (line.help) {
    console.PrintLine(kUsage);
    return 0;
  }
  if (!line.error.empty()) {
    console.Fatal(line.error + "\n" + std::string(kUsage.substr(0, kUsage.find('\n'))));
    return 1;
  }
  console.PrintLine(VersionLine());
  console.PrintLine(kCredit);
  console.PrintLine();
  try {
    Convert(line, console, keys);
  } catch (const FatalError& e) {
    console.Fatal(e.what());
    return 1;
  }
  return 0;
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
