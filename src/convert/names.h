// Input and output names of a conversion.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vrk {

// The output name when none is given: the typed input name with the extension
// of its last component (from its last point) replaced by ".vrk", or with
// ".vrk" appended when it has none; ".VRK" when the last component holds no
// lower-case letter. A last component of the Amiga form TYPE.NAME (TYPE a
// module extension, NAME without a point: "mod.commando") keeps its whole
// name and gets the extension appended.
std::string DefaultOutputName(std::string_view typed_input);

// An output name given on the command line gets the extension appended by the
// same case rule, unless it already contains ".vrk" in any case.
std::string ExplicitOutputName(std::string_view typed_output);

// Finds the input: the name itself (exactly, else ignoring case); failing
// that, when its last component has no point, the name with each of the
// module extensions in turn (ModuleExtensions(), each ignoring case).
// Nothing when no file fits.
std::optional<std::string> ResolveInput(const std::string& typed_input);

}  // namespace vrk
