#include "formats/formats.h"
#include "platform/fatal.h"

namespace vrk {

void ConvertMod(Conversion&, int, int) { throw FatalError("Error: This format is not converted yet!"); }

}  // namespace vrk
