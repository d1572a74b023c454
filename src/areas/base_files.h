// Where the files of a message base or file base lie: a message base's are its Path + FileName + the extension, a
// file base's DataPath + FileName + the extension. A FileName is most often a bare name; one that holds a "/" is
// used only while the name still lies inside the installation's directories.
#pragma once

#include <string>
#include <vector>

#include "lib/file_system.h"
#include "lib/plan.h"

namespace kelvor {

struct Run;

// The directories a base FileName holding a "/" may lead into: the installation root (the current directory), the
// data directory, and the base's own directory.
class BaseFileNames {
 public:
  BaseFileNames(FileSystem& files, const std::string& dataPath);

  // True when the files named stem + extension may be used. `fileName` is the base's FileName, `stem` the name it
  // makes (Path + FileName, DataPath + FileName), `baseDir` the Path of a message base (the data path of a file
  // base). A FileName without "/" may always be used. One with "/" may be used while the directory of the stem lies
  // inside one of the installation's directories, both as written (".." taken back) and as the links resolve it; a
  // directory that does not exist holds no files of the base. A name with a zero byte names no file and is left to
  // the file layer.
  bool Usable(const std::string& fileName, const std::string& stem, const std::string& baseDir);

 private:
  // The root as written (absolute, "." and ".." taken back) and as the links resolve it (empty: not found).
  struct Root {
    std::string written, real;
  };
  Root RootOf(const std::string& dir);

  FileSystem& files_;
  std::string current_;
  std::vector<Root> roots_;
};

// The name made absolute against `current` with "." and ".." taken back lexically (".." of "/" is "/"); the
// result has no trailing "/" but for "/" itself.
std::string WrittenPath(const std::string& current, const std::string& name);

// Stops the step on a base whose FileName leads out of the installation's directories: prints the line naming the
// base and its files, notes the reason for the stderr line and marks the rung failed. Returns false.
bool RefuseBaseFileName(Run& run, const char* kind, const std::string& baseName, const std::string& stem);

// The plan of a step that stops so on a base: `kind` "message base" or "file base".
void PlanRefusedBase(Planner& planner, const char* kind, const std::string& baseName, const std::string& stem);

}  // namespace kelvor
