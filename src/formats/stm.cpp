#include "formats/formats.h"
#include "platform/fatal.h"

namespace vrk {

void ConvertStm(Conversion&) { throw FatalError("Error: This format is not converted yet!"); }

}  // namespace vrk
