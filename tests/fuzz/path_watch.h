// Watches every file-mutating call of the process while a run is in progress. The fuzz binary is linked with
// --wrap for each of them (see CMakeLists.txt), so the code under src/ reaches the wrappers of path_watch.cpp
// instead of the C library. A path opened for writing, created, renamed, removed or changed in its times or
// permissions is normalized (a relative one against the current directory) and must lie inside the board; the call
// is refused and the run ends as a finding before anything outside happens.
//
// The code under src/ must not mutate files any other way (C++ streams or std::filesystem go through the C++
// library, out of reach of --wrap); tests/fuzz/check_wrapped.sh checks the program's objects for that.
#pragma once

#include <string>

namespace kvfuzz {

struct WatchArea {
  std::string root;       // the temporary directory (no trailing "/")
  std::string realRoot;   // the same with symlinks resolved, for paths read back from /proc/self/fd
  std::string boardDir;   // the board (no trailing "/")
};

void StartWatch(const WatchArea& area);
void StopWatch();

// fsync, fdatasync and sync_file_range do nothing in the fuzz binary: durability is not what it looks at, and each
// one costs milliseconds.

}  // namespace kvfuzz
