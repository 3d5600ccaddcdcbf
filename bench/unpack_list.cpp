// Lists what the unpacking layer makes of files: every source with its
// containers, or (--find) only the compressed streams the finder confirms.
// Used by the benchmarks and the hostile-input runs under bench/.
//
//   unpack_list [--streams] [--find] [--depth N] FILE...
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fatal.h"
#include "unpack/finder.h"
#include "unpack/walk.h"

namespace {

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
    } else if (std::strcmp(argv[i], "--depth") == 0 && i + 1 < argc) {
      limits.depth = std::atoi(argv[++i]);
    } else {
      try {
        if (find_only) {
          vrk::FileSource input(argv[i]);
          unsigned long long count = 0;
          vrk::unpack::FindStreams(input, limits, [&](const vrk::unpack::StreamFind& find) {
            ++count;
            std::printf("%s %llu\n", std::string(vrk::unpack::StreamKindName(find.kind)).c_str(),
                        static_cast<unsigned long long>(find.offset));
          });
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
