/*
 * Counts one run's decoded bytes and archive members against its Limits, and formats sizes for
 * warning lines. When a limit is reached, the Take call warns once, sets a spent flag and refuses
 * that call and every later one.
 */
#include "unpack/budget.h"

#include <cstdio>

namespace vrk::unpack {

bool Budget::TakeBytes(uint64_t count) {
  if (run_spent_) return false;
  // Compared as a subtraction so that decoded_ + count cannot overflow. A refused count is not
  // partly taken, yet decoded_ is set to the limit.
  if (count > limits_.run_bytes - decoded_) {
    decoded_ = limits_.run_bytes;
    run_spent_ = true;
    Warn("Warning: Unpacking stopped: this run has decoded " + SizeText(limits_.run_bytes) +
         ", the most one run may decode!");
    return false;
  }
  decoded_ += count;
  return true;
}

bool Budget::TakeMember(const std::string& archive) {
  if (members_spent_) return false;
  if (members_ >= limits_.members) {
    members_spent_ = true;
    Warn("Warning: " + archive + ": no more members read: this run has read " +
         std::to_string(limits_.members) + " archive members, the most one run may read!");
    return false;
  }
  ++members_;
  return true;
}

std::string SizeText(uint64_t bytes) {
  constexpr uint64_t kKiB = 1024, kMiB = kKiB << 10, kGiB = kMiB << 10;
  auto scaled = [](uint64_t value, uint64_t unit, const char* name) {
    char text[32];
    // A whole multiple prints without a fraction, so 3 MiB gives "3 MiB" and 1.5 GiB gives "1.5
    // GiB".
    if (value % unit == 0) {
      std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(value / unit), name);
    } else {
      std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(value) / static_cast<double>(unit), name);
    }
    return std::string(text);
  };
  if (bytes >= kGiB) return scaled(bytes, kGiB, "GiB");
  if (bytes >= kMiB) return scaled(bytes, kMiB, "MiB");
  // Sizes below 64 KiB stay in bytes, so 4000 gives "4000 bytes" and 65536 gives "64 KiB".
  if (bytes >= kKiB * 64) return scaled(bytes, kKiB, "KiB");
  return std::to_string(bytes) + " bytes";
}

}  // namespace vrk::unpack
