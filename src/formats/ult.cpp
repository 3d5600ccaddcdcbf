#include "formats/formats.h"
#include "platform/fatal.h"

namespace vrk {

void ConvertUlt(Conversion&, int) { throw FatalError("Error: This format is not converted yet!"); }

}  // namespace vrk
