// The records of a scan file of rung 1.12 A19: one per user of users.dat, the user's permanent number in front of
// the settings. Apart from the conversion (scan_settings.cpp) only the benchmarks use this.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvor {

// Old scan records: message bases hold two settings, file bases a setting and a DosDateTime.
inline constexpr size_t kMaxScanSettings = 5;
inline constexpr size_t kMessageScanSettings = 2;
inline constexpr size_t kFileScanSettings = 5;

// What one base's scan file needs: the old record's size, what a user without an old record gets, and which
// bytes the base forces whatever the old record held.
struct ScanRule {
  size_t size = 0;
  std::array<uint8_t, kMaxScanSettings> defaults{};
  std::array<bool, kMaxScanSettings> forced{};
};

// The new records of one kind of base (old records of `settings` bytes) for every user, in the order of users.dat:
// 4 + settings bytes per user, held for the whole rung.
class ScanRecords {
 public:
  ScanRecords(size_t settings, const std::vector<int32_t>& users);

  // Fills the records of the users first .. first + count - 1: user first + i takes old record i with the forced
  // bytes set while i < kept, the defaults after. Returns the new records of those users.
  const uint8_t* Fill(const ScanRule& rule, size_t first, size_t count, size_t kept, const uint8_t* oldRecords);

  // The new records of every user, as the last fills left them.
  const uint8_t* Data() const { return records_.data(); }
  size_t Users() const { return users_; }
  size_t RecordSize() const { return 4 + settings_; }

 private:
  size_t settings_;
  size_t users_;
  std::vector<uint8_t> records_;  // the new records of every user
};

}  // namespace kelvor
