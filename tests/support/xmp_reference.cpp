/*
 * Loads a module through libxmp and copies what the tests compare into plain `XmpModule` fields:
 * title, type, channels, speed, bpm, comment, orders, samples with their decoded data, and a
 * row-by-channel event grid for each pattern. `LoadWithXmp` creates a context, loads the file,
 * copies everything while the module is still loaded, then releases the module and frees the
 * context. A failed load only sets `error` and returns with `loaded` false. `NoteCount` works on
 * the copied grid afterwards.
 */
#include "xmp_reference.h"

#include <xmp.h>

namespace vrk::test {

// A pattern index past the end gives 0; only 1..127 count, so empty cells (0) and the key
// off/cut/fade values (129 and up) are left out.
int XmpModule::NoteCount(size_t pattern) const {
  int count = 0;
  if (pattern >= events.size()) return 0;
  for (const auto& row : events[pattern]) {
    for (const XmpEvent& e : row) count += e.note >= 1 && e.note <= 127;
  }
  return count;
}

XmpModule LoadWithXmp(const std::string& path) {
  XmpModule m;
  xmp_context ctx = xmp_create_context();
  // `xmp_load_module` takes a non-const `char*`, hence the cast.
  int rc = xmp_load_module(ctx, const_cast<char*>(path.c_str()));
  if (rc != 0) {
    m.error = "libxmp cannot load " + path + " (" + std::to_string(rc) + ")";
    xmp_free_context(ctx);
    return m;
  }
  xmp_module_info info{};
  xmp_get_module_info(ctx, &info);
  // `info.mod` points into data the context owns, so every copy below has to be made before
  // `xmp_release_module`.
  const xmp_module* mod = info.mod;
  m.loaded = true;
  m.title = mod->name;
  m.type = mod->type;
  m.channels = mod->chn;
  m.speed = mod->spd;
  m.bpm = mod->bpm;
  if (info.comment != nullptr) m.comment = info.comment;
  for (int i = 0; i < mod->len; ++i) m.orders.push_back(mod->xxo[i]);
  for (int i = 0; i < mod->smp; ++i) {
    const xmp_sample& s = mod->xxs[i];
    XmpSample sample{s.name, s.len, s.lps, s.lpe, s.flg, {}};
    if (s.data != nullptr && s.len > 0) {
      sample.data.resize(static_cast<size_t>(s.len));
      for (size_t f = 0; f < sample.data.size(); ++f) {
        // `len` counts frames, so a 16-bit sample reads `2 * len` bytes; 8-bit values stay in
        // -128..127 and are not scaled to 16 bits.
        sample.data[f] = (s.flg & XMP_SAMPLE_16BIT) ? reinterpret_cast<const int16_t*>(s.data)[f]
                                                    : reinterpret_cast<const int8_t*>(s.data)[f];
      }
    }
    m.samples.push_back(std::move(sample));
  }
  for (int p = 0; p < mod->pat; ++p) {
    const xmp_pattern* pattern = mod->xxp[p];
    m.pattern_rows.push_back(pattern->rows);
    // Every cell starts as an empty `XmpEvent`, so rows past a shorter track's end read as empty.
    std::vector<std::vector<XmpEvent>> rows(static_cast<size_t>(pattern->rows),
                                            std::vector<XmpEvent>(static_cast<size_t>(mod->chn)));
    for (int ch = 0; ch < mod->chn; ++ch) {
      // `pattern->index[ch]` picks the track in `xxt` that channel `ch` plays in this pattern.
      const xmp_track* track = mod->xxt[pattern->index[ch]];
      for (int r = 0; r < pattern->rows && r < track->rows; ++r) {
        const xmp_event& e = track->event[r];
        rows[static_cast<size_t>(r)][static_cast<size_t>(ch)] =
            XmpEvent{e.note, e.ins, e.vol, e.fxt, e.fxp, e.f2t, e.f2p};
      }
    }
    m.events.push_back(std::move(rows));
  }
  xmp_release_module(ctx);
  xmp_free_context(ctx);
  return m;
}

}  // namespace vrk::test
