/*
 * Derives the output names of a conversion and finds the input file a typed name stands for. Both
 * output rules choose ".vrk" or ".VRK" by whether the last path component holds a lower-case
 * letter. The default name also replaces that component's extension, except on the Amiga TYPE.NAME
 * form. Input lookup tries the typed name first, then the name with each module extension.
 */
#include "convert/names.h"

#include <algorithm>

#include "formats/format_table.h"
#include "platform/files.h"

namespace vrk {
namespace {

bool HasLowerCase(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string VrkExtensionFor(std::string_view component) {
  return HasLowerCase(component) ? ".vrk" : ".VRK";
}

bool ContainsVrkExtension(std::string_view name) {
  // Checks only points with three characters after them, anywhere in the name: "x.VRK.bak"
  // matches, "a.vr" does not.
  for (size_t i = 0; i + 4 <= name.size(); ++i) {
    if (name[i] != '.') continue;
    std::string_view ext = name.substr(i + 1, 3);
    bool match = true;
    for (size_t k = 0; k < 3; ++k) {
      char c = ext[k];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
      if (c != "VRK"[k]) match = false;
    }
    if (match) return true;
  }
  return false;
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  // The four-iterator form makes names of different lengths unequal.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    return upper(x) == upper(y);
  });
}

// The Amiga way of naming a module, TYPE.NAME ("mod.commando"): the type
// first, a known module extension, and a name without a point. Its "extension"
// is the name, so replacing it would give every module of a type one name.
bool IsAmigaName(std::string_view component) {
  const size_t point = component.find('.');
  // No point, or a point as the last character ("mod."), is not this form.
  if (point == std::string_view::npos || point + 1 == component.size()) return false;
  if (component.find('.', point + 1) != std::string_view::npos) return false;
  const std::string_view type = component.substr(0, point);
  const auto known = ModuleExtensions();
  return std::any_of(known.begin(), known.end(),
                     [type](std::string_view e) { return EqualIgnoringCase(type, e); });
}

}  // namespace

std::string DefaultOutputName(std::string_view typed_input) {
  std::string_view base = BaseName(typed_input);
  std::string extension = VrkExtensionFor(base);
  size_t point = IsAmigaName(base) ? std::string_view::npos : base.rfind('.');
  std::string_view stem = typed_input;
  if (point != std::string_view::npos) {
    // The base starts at size() - base.size(); for "dir/Song.mod" that is 12 - 8 = 4, plus point 4
    // gives "dir/Song", then ".vrk".
    stem = typed_input.substr(0, typed_input.size() - base.size() + point);
  }
  return std::string(stem) + extension;
}

std::string ExplicitOutputName(std::string_view typed_output) {
  if (ContainsVrkExtension(typed_output)) return std::string(typed_output);
  return std::string(typed_output) + VrkExtensionFor(BaseName(typed_output));
}

std::optional<std::string> ResolveInput(const std::string& typed_input) {
  if (auto found = FindFile(typed_input)) return found;
  // A name with its own extension gets no module extensions tried.
  if (BaseName(typed_input).find('.') != std::string_view::npos) return std::nullopt;
  // The first extension that finds a file wins, so this order decides between several matches.
  for (std::string_view extension : ModuleExtensions()) {
    if (auto found = FindFile(typed_input + "." + std::string(extension))) return found;
  }
  return std::nullopt;
}

}  // namespace vrk
