// The embedded-module search of tunesift, over any random-access input.
//
// What is reported, and in which order, is defined by a walk over the file in
// 16000-byte chunks, each starting 50 bytes before the end of the one before:
// chunk by chunk; within a chunk the S3M/STX/STM finds by the position of
// their signature, then the MOD finds signature by signature in table order,
// each by increasing position, then the MTM finds. A signature lying wholly in
// the 50 bytes two chunks share belongs to the first of them only.
//
// The search itself does not walk chunks: it reads large blocks, finds all
// signatures in one pass, gives each find the chunk that the walk would have
// found it in, and hands finds out in the walk's order as soon as every chunk
// before them is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "layout/probe.h"
#include "platform/files.h"
#include "scan/mapped_file.h"
#include "scan/signatures.h"

namespace vrk::scan {

constexpr uint64_t kChunkSize = 16000;
constexpr uint64_t kChunkOverlap = 50;
constexpr uint64_t kChunkStep = kChunkSize - kChunkOverlap;

// The formats the scanner knows: each has a probe on the ground floor.
using layout::ModuleKind;

// The format's name in listings ("MOD", "XM").
std::string_view KindName(ModuleKind kind);

struct Find {
  ModuleKind kind = ModuleKind::kMod;
  uint64_t offset = 0;     // where the module begins in the file
  uint64_t signature = 0;  // file offset of the signature that was found
  uint64_t chunk = 0;      // number of the chunk that reports it
  std::string title;       // the title bytes as read (20 or 28; fewer at the end
                           // of the file; none for STX and STM); the checked
                           // search: up to the first zero byte
  // Found by the checked search only.
  int channels = 0;     // where the format states them; else 0
  int mod_samples = 0;  // MOD family: 15 or 31 sample records
  bool wow = false;     // MOD family: 8 channels under the 4-channel "M.K."
  std::optional<uint64_t> size = std::nullopt;  // from the module's header; none when the
                                 // input ends inside a part it depends on
  bool truncated = false;        // the input ends before the module does
  bool by_content = false;       // found by its content alone, without a signature
};

// What the checked search learnt of a find's header, as its probe takes it.
layout::Header HeaderOf(const Find& find);

// The report line of a find, without a line end: the title from column 1 with
// control bytes shown as blanks, the offset with a blank before and after it
// from column 35, the format name from column 45 (or one blank behind an
// offset too long for its columns).
std::string ReportLine(const Find& find);

// Chunk k that first holds `length` bytes at file offset `at`.
uint64_t FirstChunkHolding(uint64_t at, uint64_t length);

// Bytes searched at a time: a read block stays in the processor's cache, a
// mapped block only costs the setting up of its pages.
constexpr size_t kReadBlock = 64 * 1024;
constexpr size_t kMappedBlock = 2 * 1024 * 1024;

struct ScanOptions {
  size_t block_size = 0;  // 0: kReadBlock, or kMappedBlock for a mapped file
  SearchKernel kernel = SearchKernel::kBest;
  // Told before every block how many bytes from the start are searched.
  std::function<void(uint64_t)> progress = {};
  // The checked search: where the positions at which a compressed stream
  // may begin (unpack::StreamPairs) are added, in increasing order, found in
  // the same pass as the modules.
  std::vector<uint64_t>* stream_candidates = nullptr;
};

enum class ScanResult { kComplete, kStopped };

// Searches the whole input. `report` receives the finds in report order;
// `stop` is asked before every block and before every find is reported, and
// when it says yes the search ends with kStopped. A mapped file is searched in
// place; it throws FatalError when the file shrinks under the search.
ScanResult ScanModules(InputSource& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop = {}, ScanOptions options = {});
ScanResult ScanModules(MappedFile& input, const std::function<void(const Find&)>& report,
                       const std::function<bool()>& stop = {}, ScanOptions options = {});

}  // namespace vrk::scan
