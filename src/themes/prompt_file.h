// Prompt files: numbered prompt lines, read into a table of 555 texts, and the reduction of a theme's prompts.txt to
// the prompts in which the theme differs from the default set (prompts.dat).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "lib/run.h"

namespace kelvor {

inline constexpr int kPromptCount = 555;  // prompts 0 to 554

// One prompt file as a table: entry i holds the whole line of prompt i as read (number included), or is empty when
// the file has no line for it.
struct RecPromptData {
  std::array<std::string, kPromptCount> Texts;
};

// Empties the table, then reads the prompt file into it. A line is the prompt line of number n when its first three
// characters are "000" (n = 0) or read as a number n from 1 to 554; other lines are ignored, and the last line of a
// number counts. False, with the table empty, when the file cannot be opened, or when reading it stops on an error.
// *readError then gets the code of the failure, of an open too where a file is there that could not be opened
// (OpenFailedOnAFile); it is 0 when there is no file to read (missing, a directory, a FIFO).
bool LoadPromptFile(FileSystem& files, const std::string& fileName, RecPromptData& table,
                    uint16_t* readError = nullptr);

// Reduces the theme's prompt file against the default set: the file as it was is staged as its ".bak" (the name cut
// at its last point), and the file itself is staged anew with, in ascending order, the theme's line of every prompt
// whose text differs from the default's (an empty line for a prompt only the default set holds). Both files are
// read where the rung staged them, if it did. When either file is missing (or a directory, a FIFO) nothing happens.
// False when a file that is there could not be opened or read, or a file not written completely; the run's
// transaction is then marked failed, so the rung commits nothing.
bool UpdateThemePrompts(Run& run, const std::string& defaultFile, const std::string& themeFile);

}  // namespace kelvor
