/*
 * Looks names up and erases them, cutting each with CutFileName and turning away one that holds a
 * zero byte before the file system sees it. Here only EraseFile records its outcome in
 * LastFileError.
 */
#include "lib/file_entries.h"

#include <cerrno>

#include "lib/file_errors.h"
#include "lib/file_failure.h"
#include "lib/paths.h"

namespace kelvor {

bool EraseFile(FileSystem& files, const std::string& name) {
  std::string n = CutFileName(name);
  if (HasZeroByte(n)) {
    LastFileError = kFileNotFound;
    return false;
  }
  FileStatus st;
  // The name itself is examined, not what a link points to, so a link to a directory can still be
  // erased. If the lookup fails, Erase runs anyway and its error is reported.
  if (files.StatusOf(n, false, st) == 0 && st.kind == FileStatus::Kind::kDirectory) {
    LastFileError = kFileAccessDenied;
    return false;
  }
  const int err = files.Erase(n);
  LastFileError = err == 0 ? kFileOk : NoteFileFailureCode("erase", n, err);
  return LastFileError == kFileOk;
}

bool FileExists(FileSystem& files, const std::string& name) {
  if (HasZeroByte(name)) return false;
  FileStatus st;
  return files.StatusOf(CutFileName(name), true, st) == 0;
}

bool NamesNoFile(FileSystem& files, const std::string& name) {
  if (HasZeroByte(name)) return true;
  FileStatus st;
  const int err = files.StatusOf(CutFileName(name), true, st);
  if (err == 0) return st.kind != FileStatus::Kind::kRegular;
  // What stat cannot tell either (a directory on the way that may not be searched, an I/O error) may be a file.
  return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG;
}

bool OpenFailedOnAFile(FileSystem& files, const std::string& name, uint16_t code) {
  // Other codes are ambiguous: code 5 stands for EACCES but also for ENOTDIR, so the name is
  // looked up again.
  if (code == kFileOk || code == kFileNotFound || code == kFileNotRegular) return false;
  return !NamesNoFile(files, name);
}

}  // namespace kelvor
