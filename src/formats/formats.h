// The converters, one per source format. Each reads the module from
// conv.in, writes a complete VRK file through conv.out, and throws
// FatalError with the line to print when the module cannot be converted.
#pragma once

#include "formats/conversion.h"

namespace vrk {

void ConvertMod(Conversion& conv, int channels, int samples);
void ConvertS3m(Conversion& conv);
void ConvertStx(Conversion& conv);
void ConvertStm(Conversion& conv);
void ConvertMtm(Conversion& conv);
void Convert669(Conversion& conv);
void ConvertFar(Conversion& conv);
void ConvertUlt(Conversion& conv, int version);  // 1 to 4
void ConvertMed(Conversion& conv);
void ConvertPsm(Conversion& conv);         // the older layout, "PSM" 0xFE
void ConvertPsmChunked(Conversion& conv);  // the newer one, "PSM "
void ConvertIt(Conversion& conv);
void ConvertXm(Conversion& conv);

}  // namespace vrk
