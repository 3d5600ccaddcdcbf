// Hostile copies of real modules: every corpus module cut short at every byte
// of its first 2 KiB and at 64 points across the rest, and damaged copies of
// its head, each recognised and converted as tovrk would under the file's own
// name. Each cut must end in a VRK file that the
// reader accepts, with its sections filling it exactly, or in one fatal line,
// and never hang.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "convert/frontend.h"
#include "platform/console.h"
#include "platform/files.h"
#include "support/test_util.h"
#include "vrk/reader.h"

namespace vrk {
namespace {

constexpr size_t kEveryByteUpTo = 2048;
constexpr size_t kPointsBeyond = 64;
// Far above any honest conversion of a corpus file; only a hang or a loop
// that runs away with a count from the file gets near it.
constexpr auto kHangBound = std::chrono::seconds(5);

// The lengths a module is cut to: 0 to 2048, then 64 points spread over the
// rest, ending with the whole file.
std::vector<size_t> CutLengths(size_t size) {
  std::vector<size_t> cuts;
  for (size_t n = 0; n <= std::min(size, kEveryByteUpTo); ++n) cuts.push_back(n);
  if (size > kEveryByteUpTo) {
    size_t rest = size - kEveryByteUpTo;
    for (size_t i = 1; i <= kPointsBeyond; ++i) cuts.push_back(kEveryByteUpTo + rest * i / kPointsBeyond);
  }
  return cuts;
}

// What is wrong with the outcome of one cut, or empty; `converted` counts the
// cuts that gave a file.
std::string CheckCut(std::span<const uint8_t> module, const std::string& name, Console& console,
                     std::atomic<size_t>& converted) {
  MemoryConversion result;
  auto start = std::chrono::steady_clock::now();
  try {
    result = ConvertInMemory(module, name, console);
  } catch (const std::exception& e) {
    return std::string("exception escaped: ") + e.what();
  }
  auto took = std::chrono::steady_clock::now() - start;
  if (took > kHangBound) {
    return "took " +
           std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()) +
           " ms";
  }
  if (!result.converted) {
    if (result.fatal_line.empty()) return "stopped without a fatal line";
    if (result.fatal_line.find('\n') != std::string::npos) return "fatal line holds a line end";
    return {};
  }
  ++converted;
  try {
    std::string fault = LayoutFault(ReadVrk(result.vrk), result.vrk.size());
    if (!fault.empty()) return "VRK layout: " + fault;
  } catch (const VrkFormatError& e) {
    return std::string("invalid VRK file: ") + e.what();
  }
  return {};
}

struct Failure {
  std::string file;
  std::string variant;
  std::string what;
};

// Calls check(bytes, label) for every variant of a file's bytes.
using CheckFn = std::function<void(std::span<const uint8_t>, const std::string&)>;
using VariantsFn = std::function<void(std::span<const uint8_t>, const std::string&, const CheckFn&)>;

// Sweeps the variants of the files on all cores; conversions share nothing
// but the list.
std::vector<Failure> Sweep(const std::vector<std::string>& files, const VariantsFn& variants,
                           std::atomic<size_t>& converted) {
  std::vector<Failure> failures;
  std::mutex mutex;
  std::atomic<size_t> next{0};
  auto worker = [&] {
    NullTextOut out, err;
    Console console(out, err, false);  // Console::Null() is shared state
    for (size_t i = next++; i < files.size(); i = next++) {
      std::vector<uint8_t> bytes = test::ReadFileBytes(files[i]);
      std::string name(BaseName(files[i]));
      variants(bytes, name, [&](std::span<const uint8_t> variant, const std::string& label) {
        std::string what = CheckCut(variant, name, console, converted);
        if (!what.empty()) {
          std::lock_guard lock(mutex);
          failures.push_back({files[i], label, what});
        }
      });
    }
  };
  unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
  return failures;
}

void Cuts(std::span<const uint8_t> bytes, const std::string&, const CheckFn& check) {
  for (size_t cut : CutLengths(bytes.size())) {
    check(bytes.first(cut), "cut to " + std::to_string(cut) + " bytes");
  }
}

// Damaged copies of the first 64 KiB, where headers, tables and patterns lie:
// one to four places overwritten with values that headers get wrong (0,
// 0xFF, 0x7F, 0x80, 0xFFFF, 0xFFFFFFFF, random bytes), most of them in the
// first 2 KiB. The damage is drawn from the file name, so every run is alike.
// TOVRK_DAMAGED_COPIES asks for more copies in a long run.
constexpr size_t kDamagedHead = 64 * 1024;

int DamagedCopies() {
  const char* text = std::getenv("TOVRK_DAMAGED_COPIES");
  int copies = text != nullptr ? std::atoi(text) : 0;
  return copies > 0 ? copies : 300;
}

void Damage(std::span<const uint8_t> bytes, const std::string& name, const CheckFn& check) {
  if (bytes.empty()) return;
  uint32_t seed = 2166136261u;
  for (char c : name) seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
  std::mt19937 rng(seed);
  std::span<const uint8_t> head = bytes.first(std::min(bytes.size(), kDamagedHead));
  const int copies = DamagedCopies();
  for (int copy = 0; copy < copies; ++copy) {
    std::vector<uint8_t> damaged(head.begin(), head.end());
    std::string label = "damaged copy " + std::to_string(copy) + ":";
    int places = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < places; ++k) {
      size_t range = rng() % 10 < 7 ? std::min(damaged.size(), kEveryByteUpTo) : damaged.size();
      size_t at = rng() % range;
      static constexpr uint32_t kValues[] = {0, 0xFF, 0x7F, 0x80, 0xFFFF, 0xFFFFFFFF};
      size_t pick = rng() % (std::size(kValues) + 2);
      uint32_t value = pick < std::size(kValues) ? kValues[pick] : static_cast<uint32_t>(rng());
      size_t width = value > 0xFFFF ? 4 : value > 0xFF ? 2 : 1;
      for (size_t b = 0; b < width && at + b < damaged.size(); ++b) {
        damaged[at + b] = static_cast<uint8_t>(value >> (8 * b));
      }
      label.append(" ").append(std::to_string(width)).append("@").append(std::to_string(at));
      label.append("=").append(std::to_string(value));
    }
    check(damaged, label);
  }
}

class CorpusSweep : public ::testing::TestWithParam<const char*> {
 protected:
  void Run(const VariantsFn& variants) {
    std::vector<std::string> files = test::CorpusFiles(GetParam());
    if (files.empty()) GTEST_SKIP() << "no corpus folder " << GetParam();
    // Largest first, so that the threads finish together.
    std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
      return std::filesystem::file_size(a) > std::filesystem::file_size(b);
    });
    std::atomic<size_t> converted{0};
    std::vector<Failure> failures = Sweep(files, variants, converted);
    // Variants that reach the end of a converter are what the sweep is for;
    // the formats without a converter (other/) never get there.
    if (std::string(GetParam()) != "other") {
      EXPECT_GT(converted.load(), 0u);
    }
    RecordProperty("converted", static_cast<int>(converted.load()));
    std::stable_sort(failures.begin(), failures.end(),
                     [](const Failure& a, const Failure& b) { return a.file < b.file; });
    // The first few of each file are enough to find the fault.
    std::string last_file;
    int shown = 0;
    for (const Failure& f : failures) {
      if (f.file != last_file) shown = 0;
      last_file = f.file;
      if (shown++ < 3) ADD_FAILURE() << f.file << ", " << f.variant << ": " << f.what;
    }
    EXPECT_TRUE(failures.empty()) << failures.size() << " variants failed";
  }
};

TEST_P(CorpusSweep, EveryCutEndsInValidFileOrFatalLine) { Run(Cuts); }

TEST_P(CorpusSweep, DamagedHeadsEndInValidFileOrFatalLine) { Run(Damage); }

// Every folder of modules; embedded/ holds files with modules inside, which
// are the scanner's business.
INSTANTIATE_TEST_SUITE_P(Corpus, CorpusSweep,
                         ::testing::Values("mod", "s3m", "stm", "mtm", "669", "far", "ult", "med", "xm",
                                           "other"),
                         [](const auto& param_info) { return std::string("f") + param_info.param; });

}  // namespace
}  // namespace vrk
