/*
 * Maps errno values onto the file layer's codes and holds the settings and the pause that the
 * Retry template uses.
 */
#include "lib/file_errors.h"

#include <cerrno>
#include <ctime>

namespace kelvor {

int32_t LastFileError = 0;
// With these values a lasting refusal takes about 3 seconds: 30 attempts, each followed by 100 ms,
// even the last.
uint16_t RetryCount = 30;
uint16_t RetryDelayMs = 100;

namespace {

PauseFunction gPause = nullptr;

}  // namespace

void Pause(uint16_t ms) {
  if (gPause)
    gPause(ms);
  else
    WaitMs(ms);
}

uint16_t FileErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kFileOk;
    case ENOENT:
      return kFileNotFound;
    case ENAMETOOLONG:
      return kFileNameTooLong;
    case ENFILE:
    case EMFILE:
      return kFileTooManyOpen;
    // Retry repeats only this group; EAGAIN and EINTR below end it at once.
    case EACCES:
    case EBUSY:
    case EEXIST:
    case ENOTDIR:
    case EISDIR:
    case EROFS:
    case ENOTEMPTY:
      return kFileAccessDenied;
    case EBADF:
      return kFileBadHandle;
    case EINTR:
    case EIO:
    case EAGAIN:
    case ENOSPC:
    case EPIPE:
      return kFileWriteFailure;
    case ENOMEM:
    case EFAULT:
      return kFileOutOfMemory;
    case EINVAL:
      return kFileInvalidArgument;
    default:
      // Unlisted numbers pass through unchanged, which is how ENODEV becomes kFileNotRegular.
      return static_cast<uint16_t>(err);
  }
}

void SetPauseFunction(PauseFunction pause) { gPause = pause; }

void WaitMs(uint16_t ms) {
  struct timespec ts {};
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // nanosleep leaves the remaining time in ts, so a signal never restarts the full wait.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace kelvor
