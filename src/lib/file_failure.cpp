#include "lib/file_failure.h"

#include <cstring>

#include "lib/file_errors.h"

namespace kelvor {
namespace {
FileFailure gLast;
}  // namespace

void NoteFileFailure(const char* operation, const std::string& path, int err, const char* reason) {
  gLast.operation = operation;
  gLast.path = path;
  gLast.reason = reason ? reason : std::strerror(err);
}

uint16_t NoteFileFailureCode(const char* operation, const std::string& path, int err) {
  NoteFileFailure(operation, path, err);
  return FileErrorFromErrno(err);
}

const FileFailure& LastFileFailure() { return gLast; }

void ClearFileFailure() { gLast = {}; }

void RestoreFileFailure(const FileFailure& failure) { gLast = failure; }

}  // namespace kelvor
