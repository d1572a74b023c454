// The file system of the process, through the POSIX calls.
#pragma once

#include "lib/file_system.h"

namespace kelvor {

class PosixFileSystem final : public FileSystem {};

// The process's one instance.
FileSystem& ProcessFileSystem();

}  // namespace kelvor
