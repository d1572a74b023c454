#include "areas/base_files.h"

#include <cerrno>

#include "lib/console.h"
#include "lib/file_failure.h"
#include "lib/paths.h"
#include "lib/run.h"

namespace kelvor {

// Works on the text alone and follows no links: with current "/bbs", the name "../x//./y/" gives
// "/x/y".
std::string WrittenPath(const std::string& current, const std::string& name) {
  const std::string whole = !name.empty() && name[0] == '/' ? name : current + "/" + name;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= whole.size()) {
    size_t end = whole.find('/', start);
    if (end == std::string::npos) end = whole.size();
    const std::string part = whole.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string path;
  for (const std::string& part : parts) path += "/" + part;
  return path.empty() ? "/" : path;
}

BaseFileNames::BaseFileNames(FileSystem& files, const std::string& dataPath) : files_(files) {
  // assign(1, '/'), not = "/": GCC 12 at -O3 warns there of an overlapping copy that is none (-Wrestrict).
  if (files_.CurrentDirectory(current_) != 0) current_.assign(1, '/');
  roots_.push_back(RootOf("."));
  roots_.push_back(RootOf(dataPath.empty() ? "." : dataPath));
}

BaseFileNames::Root BaseFileNames::RootOf(const std::string& dir) {
  Root root{WrittenPath(current_, dir), {}};
  // A root that cannot be resolved keeps its written form; its empty real form is skipped by the
  // second check in Usable.
  if (!HasZeroByte(dir) && files_.RealPath(dir.empty() ? "." : dir, root.real) != 0) root.real.clear();
  return root;
}

bool BaseFileNames::Usable(const std::string& fileName, const std::string& stem, const std::string& baseDir) {
  if (fileName.find('/') == std::string::npos || HasZeroByte(stem)) return true;
  // A copy, so that one base's Path does not become a root for the next base.
  std::vector<Root> roots = roots_;
  if (!HasZeroByte(baseDir)) roots.push_back(RootOf(baseDir));
  const std::string dir = DirectoryOf(stem);
  const std::string written = WrittenPath(current_, dir);
  bool inside = false;
  for (const Root& root : roots) inside = inside || PathWithin(written, root.written);
  if (!inside) return false;
  std::string real;
  // Only a directory that is not there passes unresolved; another failure, such as EACCES, refuses
  // the name.
  if (const int err = files_.RealPath(dir, real); err != 0) return err == ENOENT || err == ENOTDIR;
  for (const Root& root : roots)
    if (!root.real.empty() && PathWithin(real, root.real)) return true;
  return false;
}

namespace {

// `message base "General" names its files /x/outside, outside the installation's directories`
std::string LeavesTheInstallation(const char* kind, const std::string& baseName, const std::string& stem) {
  return std::string(kind) + " \"" + baseName + "\" names its files " + stem +
         ", outside the installation's directories";
}

}  // namespace

bool RefuseBaseFileName(Run& run, const char* kind, const std::string& baseName, const std::string& stem) {
  NoteFileFailure("use the files of", stem, 0, "the base's FileName leads out of the installation's directories");
  return run.IoFailure("UNUSABLE FILE NAME: the " + LeavesTheInstallation(kind, baseName, stem) +
                       "; correct its FileName");
}

void PlanRefusedBase(Planner& planner, const char* kind, const std::string& baseName, const std::string& stem) {
  planner.Fails(stem, "The " + LeavesTheInstallation(kind, baseName, stem), IfNot::kEndsRun);
}

}  // namespace kelvor
