#include "lib/paths.h"

#include <vector>

#include "lib/file_entries.h"
#include "lib/file_failure.h"
#include "lib/text.h"

namespace kelvor {

bool HasZeroByte(const std::string& name) { return name.find('\0') != std::string::npos; }

std::string CutFileName(std::string name) {
  if (name.size() > kMaxFileName) name.resize(kMaxFileName);
  return name;
}

bool DirExists(FileSystem& files, const std::string& path) {
  if (path.empty() || HasZeroByte(path)) return false;
  std::string p = WithoutTrailingSlashes(path);
  // The "/." makes the look-up go through the last name, so a link to a directory counts as one:
  // "/data/" is asked as "/data/.", the root as "/.".
  p += p == "/" ? "." : "/.";
  FileStatus st;
  return files.StatusOf(p, true, st) == 0 && st.kind == FileStatus::Kind::kDirectory;
}

bool MakeMissingDirectories(FileSystem& files, const std::string& path,
                            const std::function<bool(const std::string& dir)>& make) {
  const std::string full = AddTrailingSlash(path);
  if (DirExists(files, full)) return true;
  if (HasZeroByte(full)) return false;
  std::string prefix;
  // Each turn adds one component with its slash: "/a/b" is tested as "/", "/a/", "/a/b/", so a
  // parent exists before its child is made.
  for (size_t start = 0; start < full.size();) {
    size_t slash = full.find('/', start);
    // AddTrailingSlash accepts a final backslash, so the last piece may hold no '/'; it then runs
    // to the end of the text.
    if (slash == std::string::npos) slash = full.size() - 1;
    prefix.append(full, start, slash - start + 1);
    start = slash + 1;
    if (!DirExists(files, prefix) && !make(prefix)) return false;
  }
  return true;
}

bool CreateDirPath(FileSystem& files, const std::string& path) {
  return MakeMissingDirectories(files, path, [&files](const std::string& dir) {
    // Each new directory the permissions of the one it is made in.
    FileStatus above;
    const std::string made = WithoutTrailingSlashes(dir);
    const int err =
        files.MakeDirectory(dir, files.StatusOf(DirectoryOf(made), true, above) == 0 ? above.mode & 0777 : 0755);
    if (err == 0) return true;
    NoteFileFailure("create directory", dir, err);
    return false;
  });
}

bool RemoveDir(FileSystem& files, const std::string& path) {
  if (HasZeroByte(path)) return false;
  std::string p = WithoutTrailingSlashes(path);
  if (p != "/") p += "/";
  return files.RemoveDirectory(p) == 0;
}

// `directory` must end with a slash, since names are appended to it directly. Names starting with
// a dot and links to directories stay; an empty `keep` spares nothing.
void DeleteFilesExcept(FileSystem& files, const std::string& directory, const std::string& keep) {
  const std::string keepUpper = UpperCaseText(keep);
  if (HasZeroByte(directory)) return;
  std::vector<ListedEntry> entries;
  files.List(directory, entries);  // what a listing cut short by an error names is still erased
  std::vector<std::string> victims;
  for (const auto& e : entries) {
    const std::string& name = e.name;
    if (name.empty() || name[0] == '.') continue;
    if (DirExists(files, directory + name)) continue;
    if (!keep.empty() && UpperCaseText(name) == keepUpper) continue;
    victims.push_back(name);
  }
  for (const auto& name : victims) EraseFile(files, directory + name);
}

std::string AddTrailingSlash(const std::string& path) {
  if (!path.empty() && (path.back() == '/' || path.back() == '\\')) return path;
  return path + "/";
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool PathWithin(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  // The character after the prefix must be a slash: "/data2" begins with "/data" but has '2'
  // there, so it is not within it.
  return path.compare(0, dir.size(), dir) == 0 && (path.size() == dir.size() || path[dir.size()] == '/');
}

std::string StripExtension(const std::string& name) {
  size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string ExistingDirectoryOf(FileSystem& files, std::string path) {
  path = WithoutTrailingSlashes(path);
  // A missing "a/b" is tried as "a/b", then "a", then ".", which is returned untested.
  for (int depth = 0; depth < 64; ++depth) {
    if (path.empty()) return ".";
    if (DirExists(files, path) || path == "." || path == "/") return path;
    path = DirectoryOf(path);
  }
  return path;
}

}  // namespace kelvor
