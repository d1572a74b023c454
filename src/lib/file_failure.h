// The last system call of the file layer, the record files and the transaction that failed: what was tried, on
// which path, and why. Nothing here prints; the driver tells the operator about it when a failure stops the run.
#pragma once

#include <string>

namespace kelvor {

struct FileFailure {
  std::string operation;  // "open", "create", "read", "write", "sync", "rename", ...
  std::string path;
  std::string reason;  // the system's text for the error number
};

// Keeps the failure of `operation` on `path` with the error number `err`; `reason`, when given, stands in for the
// system's text (a FIFO where a file belongs has no error number of its own).
void NoteFileFailure(const char* operation, const std::string& path, int err, const char* reason = nullptr);
// NoteFileFailure, then the file error code of err.
uint16_t NoteFileFailureCode(const char* operation, const std::string& path, int err);
// The failure noted last; its operation is empty when none was noted since ClearFileFailure.
const FileFailure& LastFileFailure();
void ClearFileFailure();
// The failure to report is `failure` again (one noted before a clean-up that may note its own).
void RestoreFileFailure(const FileFailure& failure);

}  // namespace kelvor
