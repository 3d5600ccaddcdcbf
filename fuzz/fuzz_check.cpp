#include "fuzz_check.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "convert/frontend.h"
#include "formats/conversion.h"
#include "formats/format_table.h"
#include "platform/byte_reader.h"
#include "platform/console.h"
#include "platform/fatal.h"
#include "platform/files.h"
#include "platform/keyboard.h"
#include "vrk/reader.h"
#include "vrk/writer.h"

namespace vrk::fuzz {
namespace {

// A fatal line is one line of text; the console prints it as it stands.
void CheckFatalLine(std::string_view line) {
  if (line.empty()) Finding("empty fatal line", {});
  if (line.find('\n') != std::string_view::npos) Finding("fatal line holds a line end", line);
}

void CheckVrk(std::span<const uint8_t> vrk) {
  try {
    std::string fault = LayoutFault(ReadVrk(vrk), vrk.size());
    if (!fault.empty()) Finding("VRK layout", fault);
  } catch (const VrkFormatError& e) {
    Finding("invalid VRK file written", e.what());
  }
}

// Calls run() and turns every escaping exception except FatalError into a
// finding. Returns the fatal line, empty when run() returned.
template <typename Run>
std::string Guarded(Run run) {
  try {
    run();
  } catch (const FatalError& e) {
    CheckFatalLine(e.what());
    return e.what();
  } catch (const std::logic_error& e) {
    Finding("std::logic_error escaped", e.what());
  } catch (const std::exception& e) {
    Finding("exception escaped", e.what());
  } catch (...) {
    Finding("unknown exception escaped", {});
  }
  return {};
}

}  // namespace

void Finding(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "FINDING: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

void CheckConvertInMemory(std::span<const uint8_t> module, std::string_view name) {
  MemoryConversion result;
  std::string fatal = Guarded([&] { result = ConvertInMemory(module, name, Console::Null()); });
  if (!fatal.empty()) Finding("FatalError escaped ConvertInMemory", fatal);
  if (result.converted) {
    CheckVrk(result.vrk);
  } else {
    CheckFatalLine(result.fatal_line);
  }
}

void CheckConverter(std::span<const uint8_t> module, FormatCode code) {
  const FormatEntry* format = FindFormat(code);
  if (format == nullptr || format->convert == nullptr) Finding("no converter for code", {});
  MemorySource source(module);
  ByteReader in(source);
  MemorySink sink;
  NoKeys keys;
  std::string fatal = Guarded([&] {
    VrkWriter writer(sink);
    Conversion conv(in, writer, Console::Null(), keys);
    format->convert(conv);
  });
  if (!fatal.empty()) {
    // tovrk leaves no output after a fatal line; a commit would have put one
    // in place.
    if (sink.committed()) Finding("output committed before a fatal line", fatal);
    return;
  }
  if (!sink.committed()) Finding("converter returned without finishing the file", {});
  CheckVrk(sink.bytes());
}

}  // namespace vrk::fuzz
