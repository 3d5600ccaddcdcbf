/*
 * Works out a found module's size by running its format's probe from the find's offset;
 * MeasureModule keeps why a size is missing, ModuleSize drops that.
 */
#include "scan/module_size.h"

#include "layout/probes.h"
#include "platform/byte_reader.h"
#include "platform/fatal.h"

namespace vrk::scan {

MeasuredSize MeasureModule(InputSource& input, const Find& find) {
  layout::ModuleSource module(input, find.offset);
  ByteReader in(module);
  try {
    return {SizeStatus::kKnown, layout::ProbeOf(find.kind).size(in, HeaderOf(find))};
  } catch (const FatalError&) {
    return {SizeStatus::kPastEnd, 0};
  } catch (const layout::Impossible&) {
    return {SizeStatus::kImpossible, 0};
  }
}

std::optional<uint64_t> ModuleSize(InputSource& input, const Find& find) {
  MeasuredSize measured = MeasureModule(input, find);
  if (measured.status != SizeStatus::kKnown) return std::nullopt;
  return measured.size;
}

// The other fields stay at their defaults, so the probe goes by the header alone.
std::optional<uint64_t> ModuleSize(InputSource& input, ModuleKind kind, uint64_t offset) {
  Find find;
  find.kind = kind;
  find.offset = offset;
  return ModuleSize(input, find);
}

}  // namespace vrk::scan
