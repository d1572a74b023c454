// PasswordData: how a user record keeps its password from A39 on (101 bytes at offset 8 of the user record).
//   0      uint8      kind: 0 = the password as text
//   1..100 100 bytes  kind 0: the password's characters without a length byte, zero bytes up to the end
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kelvor {

inline constexpr size_t kPasswordDataSize = 101;
inline constexpr size_t kPasswordKind = 0;
inline constexpr size_t kPasswordText = 1;
inline constexpr size_t kPasswordTextCapacity = 100;
inline constexpr uint8_t kPasswordKindText = 0;

// Writes all 101 bytes at destination: kind 0 and the password's characters as they stand. A password longer than
// the structure holds is cut to 100 characters.
void StorePasswordText(std::string_view password, uint8_t* destination);

// The A40 form: the password upper-cased (ASCII letters only), stored as text.
void StorePassword(std::string_view password, uint8_t* destination);

}  // namespace kelvor
