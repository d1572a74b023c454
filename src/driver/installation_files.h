// The per-base files of an installation as the rungs before 1.12 A39 name them, and the shape of mbases.dat and
// fbases.dat by revision. Only reads.
#pragma once

#include <string>
#include <vector>

#include "lib/file_system.h"

namespace kelvor {

// True for the revisions whose base records are still in the layout before 1.12 A39.
bool OldBaseLayout(const std::string& revision);

// The stem of each base's own files: a message base's Path + FileName, a file base's DataPath + FileName (the
// lastread ".jlr", scan ".scn", listing ".dir" and index ".dfx" names append their extension). Bases without files
// of their own are left out. False when the base file exists but cannot be read to its end (what was read is kept);
// a missing base file gives no bases.
bool MessageBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                      std::vector<std::string>& stems);
bool FileBaseStems(FileSystem& files, const std::string& dataPath, const std::string& revision,
                   std::vector<std::string>& stems);

}  // namespace kelvor
