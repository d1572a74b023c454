// The board itself at work: another process holding one of the installation's data files open. A board left running
// during a run writes into files that the conversion then replaces, and those writes are lost; so the run refuses
// to start, and the check reports it. The processes' descriptors are found in /proc.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/config_header.h"
#include "lib/file_system.h"

namespace kelvor {

struct OpenDataFile {
  pid_t pid = 0;
  std::string process;  // its command name, as /proc says
  std::string file;     // the data file it holds open
};

struct BoardAtWork {
  std::vector<OpenDataFile> holders;  // one per process, the first data file found open in it
  // Processes whose descriptors could not be looked at (other users' processes, to an unprivileged run), and
  // whether /proc could not be listed at all: then nobody can tell whether the board is at work.
  int unreadableProcesses = 0;
  bool noProcessList = false;
};

// The data files of the installation `header` describes: kelvor.dat, every file directly in the data directory,
// and the lastread and scan files of every message base in mbases.dat (read in the layout of `revision`).
std::vector<std::string> InstallationDataFiles(FileSystem& files, const ConfigHeader& header,
                                               const std::string& revision);

// Which other processes hold one of `dataFiles` open.
BoardAtWork FindBoardAtWork(FileSystem& files, const std::vector<std::string>& dataFiles);

// The line that names a holder and says to stop the board first.
std::string BoardAtWorkLine(const OpenDataFile& holder);

}  // namespace kelvor
