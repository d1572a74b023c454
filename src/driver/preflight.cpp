#include "driver/preflight.h"

#include "lib/file_failure.h"
#include "lib/paths.h"

namespace kelvor {

std::string CurrentDirectory(FileSystem& files) {
  std::string path;
  return files.CurrentDirectory(path) == 0 ? path : std::string(".");
}

// Otherwise the conversions would make names outside the directory meant (the installation root without its "/"
// followed by "themes" is a sibling of the root) or names that stop at the zero byte.
std::string HeaderPathProblem(const char* what, const std::string& path) {
  if (HasZeroByte(path))
    return std::string("KELVOR.DAT holds a zero byte in the ") + what + ": it is damaged, nothing was changed";
  if (!path.empty() && path.back() != '/')
    return std::string("KELVOR.DAT names the ") + what + " \"" + path +
           "\" without a trailing /: it is damaged, nothing was changed";
  return {};
}

// A copy of a board made for a trial run still names the live board there, and its data paths lead into the live
// board.
std::string InstallationDirectoryProblem(FileSystem& files, const std::string& systemPath, bool& notFound) {
  notFound = false;
  // A zero byte is refused with its own text once the version lines are out.
  if (systemPath.empty() || HasZeroByte(systemPath)) return {};
  FileStatus named, here;
  const int err = files.StatusOf(systemPath, true, named);
  notFound = err != 0;
  if (notFound) NoteFileFailure("find", systemPath, err);
  if (!notFound && files.StatusOf(".", true, here) == 0 && named.device == here.device && named.inode == here.inode)
    return {};
  return "KELVOR.DAT names the installation directory \"" + systemPath + "\" but the updater runs in \"" +
         CurrentDirectory(files) + "\": correct the paths in KELVOR.DAT or run the updater from \"" + systemPath +
         "\"; nothing was changed";
}

}  // namespace kelvor
