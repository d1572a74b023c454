// Writes the installation an input describes into the board directory, with every path field it knows rewritten
// to lie inside the board (see board_paths.h): SystemPath, DataPath and the other directories of kelvor.dat, each
// message base's Path, the directory text of each file base, and the old directories of each theme.
#pragma once

#include <string>

#include "fuzz_input.h"

namespace kvfuzz {

// `board` is absolute and ends with "/". Files whose place would lie outside the board (a base's FileName with
// "../") are not written; the run then meets them missing.
// plainNames: the FileName fields of message bases, file bases and themes lose their "/" characters too, so that
// they cannot lead out of their directories (KVFUZZ_PLAIN_NAMES=1: looks past that kind of finding for others).
void BuildInstallation(const FuzzInput& input, const std::string& board, bool plainNames);

}  // namespace kvfuzz
