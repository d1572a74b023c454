// The tests of kelvor.dat's header that both a run and the check make before anything else: each gives the line
// that says what is wrong, or an empty text.
#pragma once

#include <string>

#include "lib/file_system.h"

namespace kelvor {

// A directory the conversions append file names to must be empty (the current directory) or end with "/", and hold
// no zero byte. `what` names it ("system path", "data path").
std::string HeaderPathProblem(const char* what, const std::string& path);

// kelvor.dat's SystemPath must name the current directory (the directory itself, so a link or a bind mount of it
// passes; empty is the current directory). notFound: SystemPath names nothing (the failure is noted).
std::string InstallationDirectoryProblem(FileSystem& files, const std::string& systemPath, bool& notFound);

// The current directory, or "." when it cannot be told.
std::string CurrentDirectory(FileSystem& files);

}  // namespace kelvor
