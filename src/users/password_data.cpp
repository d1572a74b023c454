#include "users/password_data.h"

#include <cstring>

#include "lib/text.h"

namespace kelvor {

void StorePasswordText(std::string_view password, uint8_t* destination) {
  std::memset(destination, 0, kPasswordDataSize);
  destination[kPasswordKind] = kPasswordKindText;
  // Longer passwords cannot come from a user record (15 characters at most); cutting keeps the record intact.
  size_t n = password.size() < kPasswordTextCapacity ? password.size() : kPasswordTextCapacity;
  if (n) std::memcpy(destination + kPasswordText, password.data(), n);
}

void StorePassword(std::string_view password, uint8_t* destination) {
  StorePasswordText(UpperCaseText(password), destination);
}

}  // namespace kelvor
