// The theme.ini of a theme directory: the settings of its ThemeRecord as an INI text.
#pragma once

#include <cstdint>
#include <string>

#include "lib/run.h"
#include "themes/theme_record.h"

namespace kelvor {

// The text of a theme's theme.ini.
std::string ThemeIniText(const ThemeRecord& record);

// Writes the theme.ini of one theme (staged; it takes the place of any existing file at the rung's commit). Returns
// the file error code of creating the file, 0 when it was created; a failure while writing after that is marked
// as an I/O failure of the rung.
uint16_t WriteThemeIni(Run& run, const std::string& fileName, ThemeRecord record);

}  // namespace kelvor
