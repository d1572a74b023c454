// The files of an installation a run would rewrite outside its directories, and the directories it may clean up
// in (the bases of mbases.dat and fbases.dat are read through areas/base_list.h). Only reads.
#pragma once

#include <string>
#include <vector>

#include "areas/base_list.h"
#include "driver/ladder.h"
#include "lib/config_header.h"
#include "lib/file_system.h"

namespace kelvor {

// A file (or a directory whose files are erased) that a run from `revision` would rewrite and that lies outside
// SystemPath and DataPath, as the links resolve them.
struct OutsideFile {
  std::string owner;              // the base or theme it belongs to: `message base "General"`, `theme "Default"`
  std::string what;               // "lastread file", "scan file", "text directory", ...
  std::string path;               // as the run names it
  std::string files;              // the list in the data directory that names it: "MBASES.DAT", "THEME.DAT"
  std::string otherInstallation;  // the root (with its "/") of another installation it lies in; empty: none
};

// Every file outside SystemPath and DataPath that the rungs of `ladder` from `revision` would rewrite: the data
// directory itself when it lies inside another installation, the lastread and scan files of message bases whose
// Path lies elsewhere, and the old theme directories the theme step empties. Only files a run would touch are named
// (a lastread file that is there, a scan file in a directory that exists, a theme directory that exists). The
// installation is the current directory; one lies inside another installation when a directory above it holds a
// kelvor.dat and is not this one.
std::vector<OutsideFile> FilesOutsideInstallation(FileSystem& files, const ConfigHeader& header, const Ladder& ladder,
                                                  const std::string& revision);

// The nearest directory at or above the real directory `real` that holds a kelvor.dat (its root, with its "/"),
// when it is another installation than the one whose root has the status `here`; empty otherwise.
std::string InstallationAbove(FileSystem& files, std::string real, const FileStatus& here);

// Where a stale journal's staged files may be removed: in the installation directory, the data directory, and
// the directories of this installation's bases, but in none that lies inside another installation (a directory
// above it holds a kelvor.dat of its own: a copy of a board still names the original's base directories). The
// directories are found at the first question.
class InstallationDirectories {
 public:
  InstallationDirectories(FileSystem& files, const ConfigHeader& header) : files_(files), header_(header) {}
  bool Holds(const std::string& path);

 private:
  void Find();
  FileSystem& files_;
  const ConfigHeader& header_;
  std::vector<std::string> dirs_;
  bool known_ = false;
};

// `The message base "General" has its lastread file /bbs/msgs/general.jlr inside another installation, /bbs/`, or
// `... outside the installation, in no other installation`.
std::string OutsideFileText(const OutsideFile& file);

}  // namespace kelvor
