/*
 * Maps each FormatCode to the message shown during conversion and to the converter that handles
 * it. HasConverter is built on ConversionMessage and rules out the formats that are recognised but
 * not converted. Callers must check HasConverter before calling RunConverter, which throws for any
 * other code.
 */
#include "convert/dispatch.h"

#include <stdexcept>

#include "formats/formats.h"

namespace vrk {

std::string_view ConversionMessage(FormatCode code) {
  switch (code) {
    case kFormatMtm: return "MTM->VRK";
    case kFormat669: return "669->VRK";
    case kFormatS3m: return "S3M->VRK";
    case kFormatStm: return "STM->VRK";
    case kFormatStx: return "STX->VRK";
    case kFormatFar: return "FAR->VRK";
    case kFormatPsm: return "PSM->VRK";
    case kFormatMed: return "MED->VRK";
    case kFormatMod15:
    case kFormatMod4:
    case kFormatMod6:
    case kFormatMod8:
    case kFormatMod16:
    case kFormatMod32: return "MOD->VRK";
    case kFormatUlt1:
    case kFormatUlt2:
    case kFormatUlt3: return "ULT->VRK";
    case kFormatDmf: return "DMF->VRK";
    case kFormatUnknown: break;
  }
  // kFormatUnknown falls through to an empty view, and HasConverter reads that as having no
  // converter.
  return {};
}

bool HasConverter(FormatCode code) {
  // STX, PSM and DMF still get a message, so they have to be excluded by name before the
  // empty-message check.
  return code != kFormatStx && code != kFormatPsm && code != kFormatDmf &&
         !ConversionMessage(code).empty();
}

void RunConverter(FormatCode code, Conversion& conv) {
  switch (code) {
    case kFormatMtm: return ConvertMtm(conv);
    case kFormat669: return Convert669(conv);
    case kFormatS3m: return ConvertS3m(conv);
    case kFormatStm: return ConvertStm(conv);
    case kFormatFar: return ConvertFar(conv);
    case kFormatMed: return ConvertMed(conv);
    // All six MOD codes share ConvertMod and differ only in the two numbers passed: kFormatMod15
    // passes 4 and 15, and kFormatMod8 passes 8 and 31.
    case kFormatMod15: return ConvertMod(conv, 4, 15);
    case kFormatMod4: return ConvertMod(conv, 4, 31);
    case kFormatMod6: return ConvertMod(conv, 6, 31);
    case kFormatMod8: return ConvertMod(conv, 8, 31);
    case kFormatMod16: return ConvertMod(conv, 16, 31);
    case kFormatMod32: return ConvertMod(conv, 32, 31);
    case kFormatUlt1: return ConvertUlt(conv, 1);
    case kFormatUlt2: return ConvertUlt(conv, 2);
    case kFormatUlt3: return ConvertUlt(conv, 3);
    case kFormatStx:
    case kFormatPsm:
    case kFormatDmf:
    case kFormatUnknown: break;
  }
  // This is reached only for codes that HasConverter rejects, so the throw marks a caller that
  // skipped that check.
  throw std::logic_error("no converter for this format code");
}

}  // namespace vrk
