#pragma once

#include <string>

namespace kelvor {

// Conversions and updates of the system configuration record (kelvor.dat) and
// of the group files. Each prints its own progress line and returns false when
// a file could not be read or written (nothing is then committed).

// Rung 1.12 A37: resets the stretches of the record that 1.12 A39 reuses.
bool ConvertConfigA39();
// Rung 1.12 A39: fills the new blocks of 1.12 A40.
bool UpdateConfigA40();
// Theme conversion: sets the theme path and name of 1.12 A44.
bool UpdateConfigA44();
// Rung 1.12 A44: the 1.12 A46 settings and the two group file rewrites.
bool UpdateConfigA46();
// Rung 1.12 A46: grows the 5282-byte record into the 8192-byte one of 1.12 A47.
bool ConvertConfigA47();
// Rung 1.10 A11: converts the group file to the 1.10 layout.
void ConvertGroups110();
// Rewrites one group file for 1.12 A46.
void UpdateGroupFileA46(const std::string& fileName);

}  // namespace kelvor
