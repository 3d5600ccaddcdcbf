// Lists what the unpacking layer makes of files: every source with its
// containers, or (--find) only the compressed streams the finder confirms,
// searched over a mapped file the way the scanner reads one.
// Used by the benchmarks and the hostile-input runs under bench/.
//
//   unpack_list [--streams] [--find] [--depth N] FILE...
//   unpack_list --pass-cost FILE
#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fatal.h"
#include "scan/mapped_file.h"
#include "unpack/finder.h"
#include "unpack/walk.h"

namespace {

double CpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

class Lister final : public vrk::unpack::Visitor {
 public:
  bool Wanted(const vrk::unpack::Source&, std::span<const uint8_t>) override { return true; }
  void Take(const vrk::unpack::Source& source) override {
    std::printf("%s  %llu bytes%s\n", source.display_name.c_str(),
                static_cast<unsigned long long>(source.bytes->Size()), source.complete ? "" : "  (incomplete)");
    for (const auto& link : source.chain) {
      std::printf("    in %s %s at %llu\n", link.kind.c_str(), link.name.c_str(),
                  static_cast<unsigned long long>(link.offset));
    }
    std::printf("    output name %s\n", source.output_name.c_str());
  }
};

}  // namespace

int main(int argc, char** argv) {
  vrk::unpack::WalkOptions options;
  vrk::unpack::Limits limits;
  bool find_only = false;
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--streams") == 0) {
      options.streams = true;
    } else if (std::strcmp(argv[i], "--find") == 0) {
      find_only = true;
    } else if (std::strcmp(argv[i], "--pass-cost") == 0 && i + 1 < argc) {
      // What the candidate pass adds to a pass that already reads every
      // block (as the scanner's does): the processor time of reading alone,
      // and of reading with the candidate pass on the block just read.
      vrk::scan::MappedFile input(argv[++i]);
      constexpr size_t kBlock = 64 * 1024;
      auto run = [&](bool find) {
        uint64_t sum = 0, candidates = 0;
        double start = CpuSeconds();
        vrk::scan::MappedFile::Guarded([&] {
          for (uint64_t at = 0; at < input.Size(); at += kBlock) {
            std::span<const uint8_t> view = input.View(at, kBlock + 1);
            for (size_t k = 0; k < view.size(); k += 64) sum += view[k];
            if (find) {
              vrk::unpack::FindStreamCandidates(view, kBlock, vrk::unpack::FinderKernel::kBest,
                                                [&](size_t) { ++candidates; });
            }
          }
        });
        std::printf("%s %.4f s (%llu, %llu)\n", find ? "read+find" : "read", CpuSeconds() - start,
                    static_cast<unsigned long long>(sum), static_cast<unsigned long long>(candidates));
      };
      for (int round = 0; round < 3; ++round) {
        run(false);
        run(true);
      }
    } else if (std::strcmp(argv[i], "--depth") == 0 && i + 1 < argc) {
      limits.depth = std::atoi(argv[++i]);
    } else {
      try {
        if (find_only) {
          // The search as it runs beside the scanner: over views of the
          // mapped file, block by block, candidates confirmed as they come.
          vrk::scan::MappedFile input(argv[i]);
          unsigned long long count = 0;
          vrk::unpack::StreamProbe probe(limits);
          constexpr size_t kBlock = 2 << 20;
          for (uint64_t at = 0; at < input.Size(); at += kBlock) {
            std::vector<uint64_t> candidates;
            bool read = vrk::scan::MappedFile::Guarded([&] {
              std::span<const uint8_t> view = input.View(at, kBlock + 1);
              vrk::unpack::FindStreamCandidates(view, kBlock, vrk::unpack::FinderKernel::kBest,
                                                [&](size_t position) { candidates.push_back(at + position); });
            });
            if (!read) throw vrk::FatalError("Error: The file changed during the search!");
            for (uint64_t offset : candidates) {
              if (auto kind = probe.Confirm(input, offset)) {
                ++count;
                std::printf("%s %llu\n", std::string(vrk::unpack::StreamKindName(*kind)).c_str(),
                            static_cast<unsigned long long>(offset));
              }
            }
          }
          std::printf("streams: %llu\n", count);
        } else {
          vrk::unpack::Budget budget(limits, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
          Lister lister;
          vrk::unpack::WalkFile(argv[i], budget, options, lister);
        }
      } catch (const vrk::FatalError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        status = 1;
      }
    }
  }
  return status;
}
