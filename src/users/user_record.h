// The user record: 1536 bytes in the old layout (up to 1.12 A37) and in the A39 layout (which A40 keeps). The lastread
// and scan settings conversions rely on the permanent number at offset 0 of the old layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/record_file_conversion.h"

namespace kelvor {

inline constexpr size_t kUserRecordSize = 1536;
// int32: the user's permanent number, at the same offset in every layout.
inline constexpr size_t kUserPermanentNumber = 0;

// Offsets in the A39/A40 user record.
inline constexpr size_t kUserPassword = 8;            // PasswordData
inline constexpr size_t kUserPendingPassword = 1412;  // Str[15], plain password waiting for the A40 conversion
inline constexpr size_t kPendingPasswordCapacity = 15;

// DataPath + users.dat rewritten into users.new, record by record, with the given record conversion (the A39 and A40
// conversions share file names, sizes and texts).
RecordFileConversion UserFileConversion(const std::string& dataPath,
                                        void (*convert)(const uint8_t* oldRec, uint8_t* newRec));

}  // namespace kelvor
