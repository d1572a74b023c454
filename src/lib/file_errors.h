// The file layer's error codes, the mapping of the platform's error numbers onto them, and the retry rule of the
// operations that retry a refusal for lack of access.
#pragma once

#include <cstdint>

namespace kelvor {

// File error codes (0 success). Platform error numbers map onto them through FileErrorFromErrno.
inline constexpr uint16_t kFileOk = 0;
inline constexpr uint16_t kFileNotFound = 2;
inline constexpr uint16_t kFileNameTooLong = 3;
inline constexpr uint16_t kFileTooManyOpen = 4;
inline constexpr uint16_t kFileAccessDenied = 5;
inline constexpr uint16_t kFileBadHandle = 6;
inline constexpr uint16_t kFileShortRead = 100;
inline constexpr uint16_t kFileWriteFailure = 101;
inline constexpr uint16_t kFileOutOfMemory = 217;
inline constexpr uint16_t kFileInvalidArgument = 218;
// Not from the platform's table: a FIFO, device or socket where a regular file belongs (ENODEV's number). It fails
// at once, without retries, and never blocks.
inline constexpr uint16_t kFileNotRegular = 19;

uint16_t FileErrorFromErrno(int err);

// Code of the last attempt of the last operation that records codes.
extern int32_t LastFileError;

// Retry settings: at most RetryCount attempts, RetryDelayMs after every attempt refused with code 5.
extern uint16_t RetryCount;
extern uint16_t RetryDelayMs;

// The pause between retries; tests install a function that does not sleep. Passing nullptr restores WaitMs.
using PauseFunction = void (*)(uint16_t ms);
void SetPauseFunction(PauseFunction pause);
void WaitMs(uint16_t ms);
// The pause of the retry rule: the function SetPauseFunction installed, or WaitMs.
void Pause(uint16_t ms);

// The retry rule shared by the retrying operations (file_handles.h): an attempt refused with code 5 is tried again
// after a pause, up to RetryCount attempts; any other outcome ends the loop at once.
template <typename Attempt>
bool Retry(Attempt attempt) {
  uint16_t code = kFileAccessDenied;
  for (uint16_t tries = 0; tries < RetryCount && code == kFileAccessDenied;) {
    code = attempt();
    LastFileError = code;
    ++tries;
    if (code == kFileAccessDenied) Pause(RetryDelayMs);
  }
  return code == kFileOk;
}

}  // namespace kelvor
