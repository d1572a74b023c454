// Files by name: whether one is there, and erasing it.
#pragma once

#include <cstdint>
#include <string>

#include "lib/file_system.h"

namespace kelvor {

// True when nothing that could hold a file stands at the name: nothing there, a directory, FIFO or device, a dangling
// link or a link loop, a path through a file, a name too long or holding a zero byte. Conversions that skip a
// missing file skip these too (see OpenFailedOnAFile).
bool NamesNoFile(FileSystem& files, const std::string& name);
bool EraseFile(FileSystem& files, const std::string& name);
bool FileExists(FileSystem& files, const std::string& name);
// After an open of `name` failed with `code`: true when a file is there whose bytes the failure keeps from the caller
// (access refused, no descriptor left, an I/O error), which is not the same as a missing file. False when there is no
// file's content to read: nothing is there (code 2, a dangling link or a link loop, a path through a file), or a
// directory, a FIFO or a device is.
bool OpenFailedOnAFile(FileSystem& files, const std::string& name, uint16_t code);

}  // namespace kelvor
